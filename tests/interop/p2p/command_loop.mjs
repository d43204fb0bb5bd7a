// The JSON-lines driver shared by the test peers: one command a line on
// stdin, one answer a line on stdout carrying the command's id.
import readline from 'node:readline'

export function out (obj) { process.stdout.write(JSON.stringify(obj) + '\n') }

// Runs handle(msg) for each command; "stop" stops the node and exits.
export function serveCommands (node, handle) {
  const run = async (msg) => {
    if (msg.cmd !== 'stop') return handle(msg)
    await node.stop()
    setTimeout(() => process.exit(0), 10)
    return {}
  }
  const rl = readline.createInterface({ input: process.stdin })
  rl.on('line', (line) => {
    let msg
    try { msg = JSON.parse(line) } catch { return }
    run(msg).then(
      (res) => out({ id: msg.id, ok: true, ...res }),
      (err) => out({ id: msg.id, ok: false, error: String(err && err.stack ? err.stack : err) })
    )
  })
  rl.on('close', () => { node.stop().finally(() => process.exit(0)) })
  // Never outlive the test that started us.
  setTimeout(() => process.exit(2), Number(process.env.ZEVO_PEER_LIFETIME_MS || 120000)).unref()
}
