// A js-libp2p peer driven by JSON lines on stdin; it reports JSON lines on
// stdout. Used by the interop tests and the benchmark.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { createHash } from 'node:crypto'
import { out, serveCommands } from './command_loop.mjs'
import { decode, encodeRequest } from './shard_cbor.mjs'

const ECHO = '/zevo-test/echo/1'
const SINK = '/zevo-test/sink/1'
const SHARD = '/zevo/shard/1'
const MAX_SHARD_RESPONSE = 10485760
const STREAM_LIMITS = { maxInboundStreams: 1024, maxOutboundStreams: 1024 }


function pattern (size, seed) {
  const b = new Uint8Array(size)
  for (let i = 0; i < size; i++) b[i] = ((i * 31 + seed * 7) ^ (i >> 8)) & 0xff
  return b
}

async function sendAll (stream, data) {
  const CHUNK = 65536
  for (let off = 0; off < data.length; off += CHUNK) {
    if (!stream.send(data.subarray(off, off + CHUNK))) await stream.onDrain()
  }
  await stream.close()
}

async function readAll (stream, max = Infinity) {
  const parts = []
  let n = 0
  for await (const chunk of stream) {
    const c = chunk.subarray()
    parts.push(c)
    n += c.length
    if (n > max) throw new Error(`more than ${max} bytes`)
  }
  const all = new Uint8Array(n)
  let off = 0
  for (const p of parts) { all.set(p, off); off += p.length }
  return all
}

function equal (a, b) {
  if (a.length !== b.length) return false
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false
  return true
}

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionManager: {
    maxConnections: 1000,
    inboundConnectionThreshold: 100000,
    maxIncomingPendingConnections: 1000,
    // js-libp2p keeps these time-outs armed on the streams of an inbound
    // connection; 100 streams of 1 MiB on a busy machine outlast the defaults
    inboundUpgradeTimeout: 120000,
    inboundStreamProtocolNegotiationTimeout: 120000,
    outboundStreamProtocolNegotiationTimeout: 120000
  },
  services: {
    identify: identify(),
    ping: ping()
  }
})

await node.handle(ECHO, async (stream) => {
  try {
    const chunks = []
    const pump = (async () => {
      for await (const chunk of stream) {
        if (!stream.send(chunk.subarray())) await stream.onDrain()
      }
      await stream.close()
    })()
    await pump
    void chunks
  } catch (err) {
    process.stderr.write(`echo handler: ${err}\n`)
    stream.abort(err)
  }
}, STREAM_LIMITS)

await node.handle(SINK, async (stream) => {
  try {
    let n = 0
    for await (const chunk of stream) n += chunk.byteLength
    stream.send(new TextEncoder().encode(String(n)))
    await stream.close()
  } catch (err) { stream.abort(err) }
}, STREAM_LIMITS)

node.addEventListener('peer:identify', (evt) => {
  const d = evt.detail
  out({
    event: 'identified',
    peer: d.peerId.toString(),
    protocolVersion: d.protocolVersion,
    agentVersion: d.agentVersion,
    protocols: d.protocols,
    listenAddrs: d.listenAddrs.map(a => a.toString())
  })
})
node.addEventListener('peer:connect', (evt) => out({ event: 'connected', peer: evt.detail.toString() }))
node.addEventListener('peer:disconnect', (evt) => out({ event: 'disconnected', peer: evt.detail.toString() }))

out({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

async function echoStreams (peer, count, size) {
  const pid = peerIdFromString(peer)
  const jobs = []
  for (let i = 0; i < count; i++) {
    jobs.push((async () => {
      // A hundred negotiations at once can outlast the default 10 s on a busy machine.
      const stream = await node.dialProtocol(pid, ECHO, { ...STREAM_LIMITS, signal: AbortSignal.timeout(60_000) })
      const data = pattern(size, i)
      const [, back] = await Promise.all([sendAll(stream, data), readAll(stream)])
      if (!equal(back, data)) throw new Error(`stream ${i}: echo differs (${back.length} bytes)`)
    })())
  }
  await Promise.all(jobs)
}

async function handle (msg) {
  switch (msg.cmd) {
    case 'dial': {
      const conn = await node.dial(multiaddr(msg.addr))
      return { peer: conn.remotePeer.toString() }
    }
    case 'ping': {
      const rtt = await node.services.ping.ping(peerIdFromString(msg.peer))
      return { rtt }
    }
    case 'echo_streams': {
      const start = performance.now()
      await echoStreams(msg.peer, msg.count, msg.size)
      return { ms: performance.now() - start }
    }
    case 'sink': {
      // One stream carrying msg.size bytes; the other side answers the count.
      const start = performance.now()
      const stream = await node.dialProtocol(peerIdFromString(msg.peer), SINK, STREAM_LIMITS)
      const chunk = pattern(65536, 1)
      const [, back] = await Promise.all([(async () => {
        for (let sent = 0; sent < msg.size; sent += chunk.length) {
          if (!stream.send(chunk.subarray(0, Math.min(chunk.length, msg.size - sent)))) await stream.onDrain()
        }
        await stream.close()
      })(), readAll(stream)])
      return { ms: performance.now() - start, count: Number(new TextDecoder().decode(back)) }
    }
    case 'handshakes': {
      // Sequential new connections to the target, each closed again.
      const start = performance.now()
      for (let i = 0; i < msg.count; i++) {
        const conn = await node.dial(multiaddr(msg.addr), { force: true })
        await conn.close()
      }
      return { ms: performance.now() - start }
    }
    case 'fetch_shard': {
      // One "/zevo/shard/1" exchange; the answer's bytes come back as their length and SHA-256.
      const stream = await node.dialProtocol(peerIdFromString(msg.peer), SHARD, STREAM_LIMITS)
      const [, back] = await Promise.all([sendAll(stream, encodeRequest(msg.model, msg.shard_id)),
        readAll(stream, MAX_SHARD_RESPONSE)])
      const res = decode(back)
      if (typeof res.found !== 'boolean' || !(res.data instanceof Uint8Array)) throw new Error('not a shard response')
      return { found: res.found, size: res.data.length, sha256: createHash('sha256').update(res.data).digest('hex') }
    }
    case 'hangup': {
      await node.hangUp(peerIdFromString(msg.peer))
      return {}
    }
    default:
      throw new Error('unknown command ' + msg.cmd)
  }
}

serveCommands(node, handle)
