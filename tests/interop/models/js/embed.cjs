// Reads {"tokenizer": path, "texts": [...], "max": n, "model": path?, "ids": [[...]]?}
// on stdin. Writes {"ids": [[...]], "vectors": [[...]]}: the WordPiece ids of
// each text from the JS BERT tokenizer of @lenml/tokenizers ([CLS] pieces
// [SEP], at most max ids), and, when a model is given, the mean-pooled,
// L2-normalised last hidden state that onnxruntime-node computes for the
// given ids (the caller's own ids, so vectors compare even where ids differ).
// With "rounds": n and a model, it embeds the ids n times with the session's
// default threads and writes {"seconds": s} instead.
const fs = require("fs");
const { TokenizerLoader } = require("@lenml/tokenizers");

async function main() {
  const job = JSON.parse(fs.readFileSync(0, "utf8"));
  const tokenizerJSON = JSON.parse(fs.readFileSync(job.tokenizer, "utf8"));
  const vocab = tokenizerJSON.model.vocab;
  // The JS loader wants a post-processor and a decoder; neither changes the ids asked for here.
  tokenizerJSON.post_processor ??= { type: "BertProcessing", cls: ["[CLS]", vocab["[CLS]"]], sep: ["[SEP]", vocab["[SEP]"]] };
  tokenizerJSON.decoder ??= { type: "WordPiece", prefix: "##", cleanup: false };
  const tokenizer = TokenizerLoader.fromPreTrained({
    tokenizerJSON,
    tokenizerConfig: { model_max_length: 1 << 30, clean_up_tokenization_spaces: false },
  });
  const max = job.max ?? 512;
  const ids = job.texts.map((t) => {
    const pieces = tokenizer.encode(t, { add_special_tokens: false });
    return [vocab["[CLS]"], ...pieces.slice(0, Math.max(0, max - 2)), vocab["[SEP]"]];
  });
  const out = { ids, vectors: [] };
  if (job.model) {
    const ort = require("onnxruntime-node");
    const session = await ort.InferenceSession.create(job.model, job.rounds ? {} : { intraOpNumThreads: 1 });
    const t0 = process.hrtime.bigint();
    for (let round = 0; round < (job.rounds ?? 1); round++) for (const seq of job.ids ?? ids) {
      const n = seq.length;
      const feeds = {};
      const values = {
        input_ids: BigInt64Array.from(seq, BigInt),
        attention_mask: new BigInt64Array(n).fill(1n),
        token_type_ids: new BigInt64Array(n).fill(0n),
      };
      for (const name of session.inputNames) feeds[name] = new ort.Tensor("int64", values[name], [1, n]);
      const result = await session.run(feeds);
      const hidden = result[session.outputNames[0]];
      const width = hidden.dims[2];
      const sum = new Float64Array(width);
      for (let t = 0; t < n; t++) for (let k = 0; k < width; k++) sum[k] += hidden.data[t * width + k];
      let norm = 0;
      for (let k = 0; k < width; k++) {
        sum[k] /= n;
        norm += sum[k] * sum[k];
      }
      norm = Math.sqrt(norm);
      const vector = Array.from(sum, (x) => (norm > 1e-12 ? x / norm : x));
      if (!job.rounds) out.vectors.push(vector);
    }
    if (job.rounds) return console.log(JSON.stringify({ seconds: Number(process.hrtime.bigint() - t0) / 1e9 }));
  }
  console.log(JSON.stringify(out));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
