// Reads {"model": path, "prompt": [ids], "steps": n} on stdin; writes the
// greedy continuation (n token ids) and the next-token probabilities after
// the prompt (softmax of the logits, temperature 1) from node-llama-cpp.
// With "rounds": n it instead decodes n greedy runs of "steps" tokens after
// the prompt with "threads" threads and writes {"tokens": t, "seconds": s},
// the time from each run's first token to its last.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

// node-llama-cpp lives in the folder named by ZEVO_LLAMA_NODE_MODULES (ESM ignores NODE_PATH).
const { getLlama } = await import(pathToFileURL(join(process.env.ZEVO_LLAMA_NODE_MODULES, "node-llama-cpp/dist/index.js")).href);

const job = JSON.parse(readFileSync(0, "utf8"));
const llama = await getLlama({ build: "never", gpu: false, logLevel: "error", progressLogs: false });
const model = await llama.loadModel({ modelPath: job.model });
if (job.rounds) {
  const context = await model.createContext({ contextSize: 512, threads: job.threads ?? 1, sequences: 1 });
  const seq = context.getSequence();
  let tokens = 0, seconds = 0;
  for (let round = 0; round < job.rounds; round++) {
    await seq.clearHistory();
    let first = null, n = 0;
    for await (const token of seq.evaluate(job.prompt, { temperature: 0 })) {
      if (first === null) first = process.hrtime.bigint();
      else n++;
      if (n >= job.steps) break;
    }
    seconds += Number(process.hrtime.bigint() - first) / 1e9;
    tokens += n;
  }
  console.log(JSON.stringify({ tokens, seconds }));
  process.exit(0);
}
// Two sequences: the probe one is released asynchronously after its loop is left.
const context = await model.createContext({ contextSize: 256, threads: 1, sequences: 2 });

// The probe samples at temperature 1, so now and then its token is an end
// token; without yieldEogToken the loop then ends before it yields and the
// probabilities are lost.
const probe = context.getSequence();
let probabilities = null;
for await (const out of probe.evaluateWithMetadata(job.prompt, { probabilities: true },
                                                   { temperature: 1, topK: 0, topP: 1, minP: 0, yieldEogToken: true })) {
  probabilities = Object.fromEntries([...out.probabilities].map(([t, p]) => [t, p]));
  break;
}
probe.dispose();

const seq = context.getSequence();
const greedy = [];
for await (const token of seq.evaluate(job.prompt, { temperature: 0 })) {
  greedy.push(token);
  if (greedy.length >= job.steps) break;
}
console.log(JSON.stringify({ greedy, probabilities }));
await context.dispose();
await model.dispose();
await llama.dispose();
