#!/usr/bin/env python3
"""Writes a tiny BERT-shaped ONNX encoder (OUT/model.onnx, 768 hidden values),
its WordPiece tokenizer.json, and OUT/expected.json: the mean-pooled, L2
normalised vectors of a few texts computed with numpy. Usage: OUT_DIR"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", "##s", "the", "cat", ",", "!", "cafe", "東", "京"]
TEXTS = ["Hello worlds!", "the cat, the CAT", "Café 東京", "unknownword"]


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(7)
    hidden = 768
    word = (rng.standard_normal((len(VOCAB), hidden)) * 0.5).astype(np.float32)
    types = (rng.standard_normal((2, hidden)) * 0.1).astype(np.float32)
    proj = (rng.standard_normal((hidden, hidden)) / np.sqrt(hidden)).astype(np.float32)
    nodes = [
        helper.make_node("Gather", ["word", "input_ids"], ["we"]),
        helper.make_node("Gather", ["types", "token_type_ids"], ["te"]),
        helper.make_node("Add", ["we", "te"], ["emb"]),
        helper.make_node("MatMul", ["emb", "proj"], ["h"]),
        helper.make_node("Tanh", ["h"], ["t"]),
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["maskf", "axis"], ["mask3"]),
        helper.make_node("Mul", ["t", "mask3"], ["last_hidden_state"]),
    ]
    ids_in = [helper.make_tensor_value_info(n, TensorProto.INT64, [1, "n"])
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "n", hidden])
    inits = [numpy_helper.from_array(word, "word"), numpy_helper.from_array(types, "types"),
             numpy_helper.from_array(proj, "proj"), numpy_helper.from_array(np.array([-1], dtype=np.int64), "axis")]
    graph = helper.make_graph(nodes, "tiny-bert", ids_in, [output], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, f"{out}/model.onnx")

    tok = {"version": "1.0", "added_tokens": [],
           "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                          "strip_accents": None, "lowercase": True},
           "pre_tokenizer": {"type": "BertPreTokenizer"},
           "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                     "max_input_chars_per_word": 100, "vocab": {t: i for i, t in enumerate(VOCAB)}}}
    with open(f"{out}/tokenizer.json", "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)

    ids_of = {"Hello worlds!": [2, 4, 5, 6, 10, 3], "the cat, the CAT": [2, 7, 8, 9, 7, 8, 3],
              "Café 東京": [2, 11, 12, 13, 3], "unknownword": [2, 1, 3]}
    expected = []
    for t in TEXTS:
        ids = np.array(ids_of[t])
        h = np.tanh((word[ids] + types[0]) @ proj)
        v = h.mean(axis=0)
        expected.append((v / np.linalg.norm(v)).tolist())
    with open(f"{out}/expected.json", "w") as f:
        json.dump({"texts": TEXTS, "ids": [ids_of[t] for t in TEXTS], "vectors": expected}, f)


if __name__ == "__main__":
    main()
