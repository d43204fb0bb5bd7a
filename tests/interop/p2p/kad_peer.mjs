// A js-libp2p peer with the Kademlia DHT in server mode, driven by JSON lines
// on stdin; it answers JSON lines on stdout. Keys travel as hex of multihash
// bytes (the js DHT takes provider keys as content identifiers).
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { CID } from 'multiformats/cid'
import * as Digest from 'multiformats/hashes/digest'
import { out, serveCommands } from './command_loop.mjs'


function fromHex (hex) {
  const b = new Uint8Array(hex.length / 2)
  for (let i = 0; i < b.length; i++) b[i] = parseInt(hex.substr(i * 2, 2), 16)
  return b
}

function cidOf (hex) { return CID.createV1(0x55, Digest.decode(fromHex(hex))) }

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({
      protocol: '/ipfs/kad/1.0.0',
      clientMode: false,
      peerInfoMapper: passthroughMapper,
      allowQueryWithZeroPeers: true
    })
  }
})

node.addEventListener('peer:identify', (evt) => {
  out({ event: 'identified', peer: evt.detail.peerId.toString(), protocols: evt.detail.protocols })
})

out({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

async function handle (msg) {
  const dht = node.services.dht
  const signal = AbortSignal.timeout(msg.timeout_ms ?? 30000)
  switch (msg.cmd) {
    case 'dial': {
      const conn = await node.dial(multiaddr(msg.addr))
      return { peer: conn.remotePeer.toString() }
    }
    case 'routing_table': {
      // Waits until the table holds `count` peers (or the time runs out).
      const until = Date.now() + (msg.timeout_ms ?? 10000)
      for (;;) {
        const peers = []
        for (const p of dht.routingTable.kb.toIterable()) peers.push(p.peerId.toString())
        if (peers.length >= (msg.count ?? 0) || Date.now() > until) return { peers }
        await new Promise(resolve => setTimeout(resolve, 100))
      }
    }
    case 'provide': {
      const to = []
      for await (const ev of dht.provide(cidOf(msg.key), { signal })) {
        if (ev.name === 'PEER_RESPONSE' && ev.messageName === 'ADD_PROVIDER') to.push(ev.from.toString())
      }
      return { to }
    }
    case 'find_providers': {
      const providers = []
      for await (const ev of dht.findProviders(cidOf(msg.key), { signal })) {
        if (ev.name === 'PROVIDER') {
          for (const p of ev.providers) {
            providers.push({ peer: p.id.toString(), addrs: p.multiaddrs.map(a => a.toString()) })
          }
          if (msg.stop_at_first) break
        }
      }
      return { providers }
    }
    case 'closest': {
      const peers = []
      for await (const ev of dht.getClosestPeers(peerIdFromString(msg.peer).toMultihash().bytes, { signal })) {
        if (ev.name === 'FINAL_PEER') peers.push(ev.peer.id.toString())
      }
      return { peers }
    }
    default:
      throw new Error('unknown command ' + msg.cmd)
  }
}

serveCommands(node, handle)
