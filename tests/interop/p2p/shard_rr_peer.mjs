// Two js-libp2p nodes in one process doing the "/zevo/shard/1" exchange:
// the requester writes a CBOR ShardRequest and closes its side, the responder
// reads to the end and answers a CBOR ShardResponse {found, data} whose data
// is an array of unsigned integers. Used by bench/shard_rr_bench.
//
//   node --import ./polyfill.mjs shard_rr_peer.mjs <data bytes>:<exchanges> ...
// prints one JSON line per size: {"data":N,"wire":W,"count":C,"ms":T}
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { encodeRequest, head, text } from './shard_cbor.mjs'

const PROTOCOL = '/zevo/shard/1'
const MAX_RESPONSE = 10485760
const LIMITS = { maxInboundStreams: 1024, maxOutboundStreams: 1024 }

function encodeResponse (data) {
  const prefix = [...head(5, 2), ...text('found'), 0xf5, ...text('data'), ...head(4, data.length)]
  let size = prefix.length
  for (const b of data) size += b < 24 ? 1 : 2
  const out = new Uint8Array(size)
  out.set(prefix, 0)
  let at = prefix.length
  for (const b of data) {
    if (b < 24) out[at++] = b
    else { out[at++] = 24; out[at++] = b }
  }
  return out
}

// Checks the map header and counts the data elements (enough to prove the
// response arrived whole).
function decodedDataLength (buf) {
  let at = 0
  if (buf[at++] !== 0xa2) throw new Error('not a two-field map')
  at += 6 // "found"
  if (buf[at++] !== 0xf5) throw new Error('found is not true')
  at += 5 // "data"
  const h = buf[at++]
  let n = h & 0x1f
  if (n === 24) n = buf[at++]
  else if (n === 25) { n = (buf[at] << 8) | buf[at + 1]; at += 2 } else if (n === 26) { n = ((buf[at] << 24) >>> 0) + (buf[at + 1] << 16) + (buf[at + 2] << 8) + buf[at + 3]; at += 4 }
  let count = 0
  while (at < buf.length) { at += buf[at] === 24 ? 2 : 1; count++ }
  return count === n ? n : -1
}

async function readAll (stream, max) {
  const parts = []
  let n = 0
  for await (const chunk of stream) {
    const c = chunk.subarray()
    n += c.length
    if (n > max) throw new Error('over the limit')
    parts.push(c)
  }
  const all = new Uint8Array(n)
  let off = 0
  for (const p of parts) { all.set(p, off); off += p.length }
  return all
}

async function sendAll (stream, data) {
  const CHUNK = 65536
  for (let off = 0; off < data.length; off += CHUNK) {
    if (!stream.send(data.subarray(off, off + CHUNK))) await stream.onDrain()
  }
  await stream.close()
}

function makeNode () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()]
  })
}

const sizes = process.argv.slice(2).map(s => s.split(':').map(Number))
const server = await makeNode()
const client = await makeNode()
const responses = new Map()

await server.handle(PROTOCOL, async (stream) => {
  try {
    await readAll(stream, 1048576)
    await sendAll(stream, responses.get('current'))
  } catch (err) { stream.abort(err) }
}, LIMITS)

await client.dial(server.getMultiaddrs()[0])
const request = encodeRequest('deepseek-v4', 7)
for (const [dataBytes, count] of sizes) {
  const data = new Uint8Array(dataBytes)
  for (let i = 0; i < dataBytes; i++) data[i] = 24 + (i * 31) % 232
  const wire = encodeResponse(data)
  responses.set('current', wire)
  const start = performance.now()
  for (let i = 0; i < count; i++) {
    const stream = await client.dialProtocol(server.peerId, PROTOCOL, LIMITS)
    const [, back] = await Promise.all([sendAll(stream, request), readAll(stream, MAX_RESPONSE)])
    if (decodedDataLength(back) !== dataBytes) throw new Error('response differs')
  }
  const ms = performance.now() - start
  process.stdout.write(JSON.stringify({ data: dataBytes, wire: wire.length, count, ms }) + '\n')
}
await client.stop()
await server.stop()
process.exit(0)
