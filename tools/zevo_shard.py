#!/usr/bin/env python3
"""Shard tool of the ZEVO node (Python 3 standard library only).

    zevo_shard.py hf-manifest REPO MODEL_ID --out DIR [--shard-mb N] [--include GLOB]

Reads the file list of a model repository from the model hub's API
(ZEVO_MODEL_HUB_URL, default https://huggingface.co; HF_TOKEN is sent when
set), cuts every weight file (those matching GLOB when given) into
byte-range parts of N megabytes (default 500) and writes the catalog
manifest DIR/MODEL_ID.json atomically. Other files of the repository are
listed as auxiliary files. A node fetches at most MAX_PARTS parts of one
model, so a model cut into more is refused (with the smallest --shard-mb
that fits). Exits 0 on success; on failure writes the reason to standard
error and exits 1.
"""
import argparse
import fnmatch
import json
import os
import re
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

WEIGHT_SUFFIXES = (".gguf", ".safetensors", ".bin", ".pt", ".pth", ".ckpt", ".onnx")
REPO_PATTERN = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*(/[A-Za-z0-9][A-Za-z0-9._-]*)?$")
MB = 1000 * 1000
# The most parts of one model a node ever asks for (the node's per-model
# clamp): a model cut into more could never be assembled from what it holds.
MAX_PARTS = 50
# Weight files named when --include matches none of them.
LISTED_NAMES = 20


class ToolError(Exception):
    pass


def hub_origin():
    origin = os.environ.get("ZEVO_MODEL_HUB_URL") or "https://huggingface.co"
    return origin.rstrip("/")


def fetch_json(url):
    request = urllib.request.Request(url, headers={"Accept": "application/json"})
    token = os.environ.get("HF_TOKEN")
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=60) as answer:
            body = answer.read(64 * MB + 1)
    except urllib.error.HTTPError as e:
        raise ToolError("model hub answered HTTP %d for %s" % (e.code, url))
    except (urllib.error.URLError, OSError) as e:
        raise ToolError("model hub unreachable (%s): %s" % (url, getattr(e, "reason", e)))
    if len(body) > 64 * MB:
        raise ToolError("model hub answer too large: " + url)
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise ToolError("model hub answer is not JSON: %s" % e)


def repo_files(origin, repo):
    info = fetch_json("%s/api/models/%s?blobs=true" % (origin, urllib.parse.quote(repo, safe="/")))
    siblings = info.get("siblings") if isinstance(info, dict) else None
    if not isinstance(siblings, list):
        raise ToolError("model hub answer has no file list for " + repo)
    files = []
    for entry in siblings:
        if not isinstance(entry, dict) or not isinstance(entry.get("rfilename"), str):
            continue
        lfs = entry.get("lfs") if isinstance(entry.get("lfs"), dict) else {}
        size = lfs.get("size", entry.get("size"))
        if not isinstance(size, int) or size < 0:
            raise ToolError("no size for %s (the hub did not list it)" % entry["rfilename"])
        sha = lfs.get("sha256") or lfs.get("oid") or ""
        files.append({"path": entry["rfilename"], "size": size, "sha256": sha if isinstance(sha, str) else ""})
    files.sort(key=lambda f: f["path"].encode("utf-8"))
    return files


def safe_name(text):
    return text.replace("/", "_").replace("#", "_p")


def part_count(sizes, shard_bytes):
    return sum((size + shard_bytes - 1) // shard_bytes for size in sizes)


def smallest_fitting_mb(sizes):
    """The smallest --shard-mb that cuts files of these sizes into at most MAX_PARTS parts."""
    low, high = 1, max(1, (max(sizes) + MB - 1) // MB)
    while low < high:
        mid = (low + high) // 2
        if part_count(sizes, mid * MB) <= MAX_PARTS:
            high = mid
        else:
            low = mid + 1
    return low


def build_manifest(origin, repo, model_id, shard_mb, include):
    shard_bytes = shard_mb * MB
    base_url = "%s/%s/resolve/main" % (origin, urllib.parse.quote(repo, safe="/"))
    files = repo_files(origin, repo)
    weights = [f for f in files if f["path"].lower().endswith(WEIGHT_SUFFIXES) and f["size"] > 0]
    if not weights:
        raise ToolError("no weight files (%s) in %s" % (", ".join(WEIGHT_SUFFIXES), repo))
    chosen = [f for f in weights if not include or fnmatch.fnmatch(f["path"], include)]
    if not chosen:
        names = [f["path"] for f in weights]
        listed = ", ".join(names[:LISTED_NAMES])
        if len(names) > LISTED_NAMES:
            listed += " and %d more" % (len(names) - LISTED_NAMES)
        raise ToolError("--include %r matches none of the %d weight files of %s: %s"
                        % (include, len(names), repo, listed))
    sizes = [f["size"] for f in chosen]
    if part_count(sizes, shard_bytes) > MAX_PARTS:
        raise ToolError("%s would be cut into %d parts of %d MB, but a node fetches at most %d parts of one "
                        "model and could never assemble it; make the parts at least %d MB (--shard-mb, or "
                        "\"shard_mb\" of /api/swarm/model/add)"
                        % (repo, part_count(sizes, shard_bytes), shard_mb, MAX_PARTS, smallest_fitting_mb(sizes)))
    parts, aux, total = [], [], 0
    for f in files:
        url = base_url + "/" + urllib.parse.quote(f["path"], safe="/")
        weight = f["path"].lower().endswith(WEIGHT_SUFFIXES) and f["size"] > 0
        if weight and include and not fnmatch.fnmatch(f["path"], include):
            continue
        if not weight:
            aux.append({"name": f["path"], "url": url, "bytes": f["size"], "sha256": f["sha256"]})
            continue
        total += f["size"]
        for n, start in enumerate(range(0, f["size"], shard_bytes)):
            end = min(start + shard_bytes, f["size"]) - 1
            parts.append({
                "shard_id": "%s#%d" % (f["path"], n),
                "file": f["path"],
                "url": url,
                "start": start,
                "end": end,
                "bytes": end - start + 1,
                "file_sha256": f["sha256"],
                "file_bytes": f["size"],
            })
    names = [safe_name(p["shard_id"]) for p in parts]
    if len(set(names)) != len(names):
        raise ToolError("two parts of %s would share one file name" % repo)
    for name in names:
        if ".." in name or "\\" in name or "\0" in name:
            raise ToolError("part name %r cannot be a file name" % name)
    return {
        "model_id": model_id,
        "hf_repo": repo,
        "base_url": base_url,
        "shard_size_bytes": shard_bytes,
        "total_parts": len(parts),
        "total_bytes": total,
        "aux_files": aux,
        "parts": parts,
    }


def write_atomically(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, os.path.join(folder, name))
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def hf_manifest(args):
    if not REPO_PATTERN.match(args.repo) or ".." in args.repo:
        raise ToolError("invalid repository name: %r" % args.repo)
    model_id = args.model_id
    if (not model_id or model_id in (".", "_registry") or ".." in model_id
            or any(c in model_id for c in "/\\\0")):
        raise ToolError("invalid model id: %r" % model_id)
    if args.shard_mb <= 0:
        raise ToolError("--shard-mb must be at least 1")
    manifest = build_manifest(hub_origin(), args.repo, model_id, args.shard_mb, args.include)
    write_atomically(args.out, model_id + ".json", json.dumps(manifest, indent=2, ensure_ascii=False))
    print("%s: %d parts, %d bytes" % (model_id, manifest["total_parts"], manifest["total_bytes"]))


def main(argv):
    parser = argparse.ArgumentParser(prog="zevo_shard.py")
    commands = parser.add_subparsers(dest="command", required=True)
    hf = commands.add_parser("hf-manifest", help="write the catalog manifest of a model hub repository")
    hf.add_argument("repo")
    hf.add_argument("model_id")
    hf.add_argument("--out", required=True)
    hf.add_argument("--shard-mb", type=int, default=500)
    hf.add_argument("--include", default=None, help="only weight files matching this pattern")
    args = parser.parse_args(argv)
    try:
        hf_manifest(args)
    except ToolError as e:
        print("zevo_shard: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("zevo_shard: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
