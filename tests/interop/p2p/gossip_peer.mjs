// A js-libp2p gossipsub peer driven by JSON lines on stdin; it reports JSON
// lines on stdout. Used by the gossip interop tests and the gossip benchmark.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { out, serveCommands } from './command_loop.mjs'

const hex = (b) => Buffer.from(b).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    pubsub: gossipsub({
      // the same choices as our node: no flood publishing, strict signing (the default)
      floodPublish: false,
      heartbeatInterval: 1000
    })
  }
})
const ps = node.services.pubsub

// Messages seen per topic: counted always, reported one by one unless quiet.
let quiet = false
const counts = new Map()
const seen = new Map()  // message id -> times delivered
ps.addEventListener('gossipsub:message', (evt) => {
  const { msg, msgId, propagationSource } = evt.detail
  counts.set(msg.topic, (counts.get(msg.topic) || 0) + 1)
  seen.set(msgId, (seen.get(msgId) || 0) + 1)
  if (quiet) return
  out({
    event: 'message',
    t: performance.timeOrigin + performance.now(),  // arrival, wall-clock milliseconds
    topic: msg.topic,
    type: msg.type,
    from: msg.type === 'signed' ? msg.from.toString() : '',
    data: hex(msg.data),
    msgId,
    propagationSource: propagationSource.toString()
  })
})
ps.addEventListener('subscription-change', (evt) => {
  for (const s of evt.detail.subscriptions) {
    out({ event: s.subscribe ? 'subscribed' : 'unsubscribed', peer: evt.detail.peerId.toString(), topic: s.topic })
  }
})

out({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

// ---- a hand-written pubsub RPC, for messages the router would never send ----
function varint (n) {
  const b = []
  while (n >= 0x80) { b.push((n & 0x7f) | 0x80); n = Math.floor(n / 128) }
  b.push(n)
  return b
}
function field (no, bytes) { return [...varint((no << 3) | 2), ...varint(bytes.length), ...bytes] }
function rawRpc (topic, data, seqno, from) {
  const te = new TextEncoder()
  const sub = [...[0x08, 0x01], ...field(2, te.encode(topic))]
  const msg = [...field(1, from), ...field(2, data), ...field(3, seqno), ...field(4, te.encode(topic))]
  const rpc = [...field(1, sub), ...field(2, msg)]
  return new Uint8Array([...varint(rpc.length), ...rpc])
}

async function handle (msg) {
  switch (msg.cmd) {
    case 'dial': {
      const conn = await node.dial(multiaddr(msg.addr))
      return { peer: conn.remotePeer.toString() }
    }
    case 'subscribe': ps.subscribe(msg.topic); return {}
    case 'unsubscribe': ps.unsubscribe(msg.topic); return {}
    case 'quiet': quiet = Boolean(msg.on); return {}
    case 'subscribers':
      return { peers: ps.getSubscribers(msg.topic).map(p => p.toString()) }
    case 'mesh':
      return { peers: ps.getMeshPeers(msg.topic) }
    case 'score':
      return { score: ps.getScore(msg.peer) }
    case 'publish': {
      const res = await ps.publish(msg.topic, unhex(msg.data))
      return { recipients: res.recipients.map(p => p.toString()) }
    }
    case 'publish_many': {
      // msg.count messages of msg.size bytes, each distinct; waits for nothing.
      const start = performance.now()
      for (let i = 0; i < msg.count; i++) {
        const data = new Uint8Array(msg.size)
        new DataView(data.buffer).setUint32(0, i)
        await ps.publish(msg.topic, data)
      }
      return { ms: performance.now() - start }
    }
    case 'count':
      return { count: counts.get(msg.topic) || 0 }
    case 'duplicates': {
      let dup = 0
      for (const n of seen.values()) if (n > 1) dup++
      return { duplicates: dup, distinct: seen.size }
    }
    case 'raw_unsigned': {
      // An unsigned message on a fresh stream of our own to msg.peer.
      const stream = await node.dialProtocol(peerIdFromString(msg.peer), '/meshsub/1.1.0')
      const seqno = new Uint8Array(8)
      seqno[7] = 1
      if (!stream.send(rawRpc(msg.topic, unhex(msg.data), seqno, node.peerId.toMultihash().bytes))) await stream.onDrain()
      await new Promise(resolve => setTimeout(resolve, 200))
      await stream.close()
      return {}
    }
    default:
      throw new Error('unknown command ' + msg.cmd)
  }
}

serveCommands(node, handle)
