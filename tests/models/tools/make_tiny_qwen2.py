#!/usr/bin/env python3
"""Writes a tiny Qwen2-shaped model: OUT/tiny-qwen2.gguf (F32 weights, the
tokenizer in the GGUF metadata) and OUT/tokenizer.json (the same byte-level
BPE vocabulary). Weights are random with a fixed seed. Usage: OUT_DIR"""
import json
import struct
import sys

import numpy as np

QWEN_SPLIT = ("(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
              "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+")


def byte_chars():
    out, n = [], 256
    for b in range(256):
        if 33 <= b <= 126 or 161 <= b <= 172 or 174 <= b <= 255:
            out.append(chr(b))
        else:
            out.append(chr(n))
            n += 1
    return out


def vocabulary():
    tokens = byte_chars()
    merges = [("Ġ", "t"), ("h", "e"), ("l", "l"), ("he", "ll"), ("hell", "o"), ("Ġt", "he"), ("i", "n"),
              ("Ġ", "a"), ("e", "r"), ("Ã", "¼"), ("Ä", "±"), ("Ġ", "d")]
    for a, b in merges:
        tokens.append(a + b)
    specials = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
    return tokens, merges, specials


class Gguf:
    def __init__(self):
        self.kv = []
        self.tensors = []

    def add(self, key, kind, value):
        self.kv.append((key, kind, value))

    @staticmethod
    def s(text):
        b = text.encode("utf-8")
        return struct.pack("<Q", len(b)) + b

    def value(self, kind, v):
        if kind == "u32":
            return struct.pack("<I", 4) + struct.pack("<I", v)
        if kind == "i32":
            return struct.pack("<I", 5) + struct.pack("<i", v)
        if kind == "f32":
            return struct.pack("<I", 6) + struct.pack("<f", v)
        if kind == "bool":
            return struct.pack("<I", 7) + struct.pack("<B", 1 if v else 0)
        if kind == "str":
            return struct.pack("<I", 8) + self.s(v)
        if kind == "strs":
            return struct.pack("<I", 9) + struct.pack("<IQ", 8, len(v)) + b"".join(self.s(x) for x in v)
        if kind == "i32s":
            return struct.pack("<I", 9) + struct.pack("<IQ", 5, len(v)) + b"".join(struct.pack("<i", x) for x in v)
        raise ValueError(kind)

    def write(self, path):
        align = 32
        head = b"GGUF" + struct.pack("<IQQ", 3, len(self.tensors), len(self.kv))
        for key, kind, v in self.kv:
            head += self.s(key) + self.value(kind, v)
        offset, infos, blobs = 0, b"", []
        for name, arr in self.tensors:
            arr = np.ascontiguousarray(arr, dtype=np.float32)
            dims = list(reversed(arr.shape))
            infos += self.s(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
            infos += struct.pack("<IQ", 0, offset)
            data = arr.tobytes()
            pad = (-len(data)) % align
            blobs.append(data + b"\0" * pad)
            offset += len(data) + pad
        body = head + infos
        body += b"\0" * ((-len(body)) % align)
        with open(path, "wb") as f:
            f.write(body)
            for b in blobs:
                f.write(b)


def main():
    out = sys.argv[1]
    tokens, merges, specials = vocabulary()
    n_normal = len(tokens)
    all_tokens = tokens + specials
    n_vocab, n_embd, n_head, n_head_kv, n_ff, n_layer, n_ctx = len(all_tokens), 64, 4, 2, 128, 2, 512
    head_dim = n_embd // n_head
    rng = np.random.default_rng(1234)

    def w(*shape, scale=0.08):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    g = Gguf()
    g.add("general.architecture", "str", "qwen2")
    g.add("general.name", "str", "tiny-qwen2")
    g.add("general.alignment", "u32", 32)
    g.add("qwen2.context_length", "u32", n_ctx)
    g.add("qwen2.embedding_length", "u32", n_embd)
    g.add("qwen2.block_count", "u32", n_layer)
    g.add("qwen2.feed_forward_length", "u32", n_ff)
    g.add("qwen2.attention.head_count", "u32", n_head)
    g.add("qwen2.attention.head_count_kv", "u32", n_head_kv)
    g.add("qwen2.attention.layer_norm_rms_epsilon", "f32", 1e-6)
    g.add("qwen2.rope.freq_base", "f32", 1000000.0)
    g.add("tokenizer.ggml.model", "str", "gpt2")
    g.add("tokenizer.ggml.pre", "str", "qwen2")
    g.add("tokenizer.ggml.tokens", "strs", all_tokens)
    g.add("tokenizer.ggml.token_type", "i32s", [1] * n_normal + [3] * len(specials))
    g.add("tokenizer.ggml.merges", "strs", [a + " " + b for a, b in merges])
    g.add("tokenizer.ggml.eos_token_id", "u32", n_normal + 2)
    g.add("tokenizer.ggml.padding_token_id", "u32", n_normal)
    g.add("tokenizer.ggml.bos_token_id", "u32", n_normal)
    g.add("tokenizer.ggml.add_bos_token", "bool", False)

    g.tensors.append(("token_embd.weight", w(n_vocab, n_embd, scale=0.5)))
    g.tensors.append(("output_norm.weight", 1.0 + w(n_embd, scale=0.05)))
    g.tensors.append(("output.weight", w(n_vocab, n_embd, scale=0.3)))
    kv_dim = n_head_kv * head_dim
    for i in range(n_layer):
        p = f"blk.{i}."
        g.tensors += [
            (p + "attn_norm.weight", 1.0 + w(n_embd, scale=0.05)),
            (p + "attn_q.weight", w(n_embd, n_embd)),
            (p + "attn_q.bias", w(n_embd, scale=0.02)),
            (p + "attn_k.weight", w(kv_dim, n_embd)),
            (p + "attn_k.bias", w(kv_dim, scale=0.02)),
            (p + "attn_v.weight", w(kv_dim, n_embd)),
            (p + "attn_v.bias", w(kv_dim, scale=0.02)),
            (p + "attn_output.weight", w(n_embd, n_embd)),
            (p + "ffn_norm.weight", 1.0 + w(n_embd, scale=0.05)),
            (p + "ffn_gate.weight", w(n_ff, n_embd)),
            (p + "ffn_up.weight", w(n_ff, n_embd)),
            (p + "ffn_down.weight", w(n_embd, n_ff)),
        ]
    g.write(f"{out}/tiny-qwen2.gguf")

    tokenizer = {
        "version": "1.0",
        "added_tokens": [{"id": n_normal + i, "content": s, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for i, s in enumerate(specials)],
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": QWEN_SPLIT}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "model": {"type": "BPE", "vocab": {t: i for i, t in enumerate(tokens)},
                  "merges": [a + " " + b for a, b in merges]},
    }
    with open(f"{out}/tokenizer.json", "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
