// A js-libp2p peer for the relay, hole-punching and NAT-detection tests,
// driven by JSON lines on stdin. The first command, "start", picks the
// services: { relayServer, relayClient, dcutr, autonat, dnsMapping,
// announceLocalhost }.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { autoNAT } from '@libp2p/autonat'
import { dcutr } from '@libp2p/dcutr'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { pbStream } from '@libp2p/utils'
import { Message as AutonatMessage } from './node_modules/@libp2p/autonat/dist/src/pb/index.js'
import { out, serveCommands } from './command_loop.mjs'

const ECHO = '/zevo-test/echo/1'
let node = null

async function start (opts) {
  const listen = ['/ip4/127.0.0.1/tcp/0']
  if (opts.relayClient) listen.push('/p2p-circuit')
  const services = { identify: identify(), ping: ping() }
  if (opts.relayServer) {
    services.relay = circuitRelayServer({ reservations: { applyDefaultLimit: false } })
  }
  if (opts.dcutr) services.dcutr = dcutr()
  if (opts.autonat) services.autonat = autoNAT({ startupDelay: 100, refreshInterval: 1000 })
  const transports = [tcp()]
  if (opts.relayClient) transports.push(circuitRelayTransport())
  node = await createLibp2p({
    addresses: { listen },
    transports,
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionGater: { denyDialMultiaddr: () => false },
    services
  })
  if (opts.dnsMapping) node.components.addressManager.addDNSMapping(opts.dnsMapping, ['127.0.0.1'])
  if (opts.announceLocalhost) {
    // js-libp2p skips loopback addresses when punching holes: the port it
    // listens on, under a name. Taken from the listener, never chosen in
    // advance, so no other program can take it in between.
    const port = node.getMultiaddrs().map(String).map(a => a.match(/^\/ip4\/127\.0\.0\.1\/tcp\/(\d+)\//)).find(m => m)[1]
    node.components.addressManager.confirmObservedAddr(multiaddr(`/dns4/localhost/tcp/${port}`), { type: 'observed' })
  }
  await node.handle(ECHO, async (stream) => {
    for await (const chunk of stream) {
      if (!stream.send(chunk.subarray())) await stream.onDrain()
    }
    await stream.close()
  }, { runOnLimitedConnection: true })
  node.addEventListener('peer:identify', (evt) => out({ event: 'identified', peer: evt.detail.peerId.toString() }))
  node.addEventListener('self:peer:update', () => out({ event: 'addresses', addrs: node.getMultiaddrs().map(String) }))
  return { peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) }
}

async function handle (msg) {
  switch (msg.cmd) {
    case 'start':
      return start(msg)
    case 'dial': {
      const conn = await node.dial(multiaddr(msg.addr), { signal: AbortSignal.timeout(20000) })
      return { peer: conn.remotePeer.toString(), addr: conn.remoteAddr.toString() }
    }
    case 'connections':
      return {
        connections: node.getConnections(msg.peer ? peerIdFromString(msg.peer) : undefined).map(c => ({
          peer: c.remotePeer.toString(),
          addr: c.remoteAddr.toString(),
          direction: c.direction,
          limited: c.limits != null,
          status: c.status
        }))
      }
    case 'addresses':
      return {
        addrs: node.components.addressManager.getAddressesWithMetadata().map(a => ({
          addr: a.multiaddr.toString(), verified: a.verified, type: a.type
        }))
      }
    case 'echo': {
      const stream = await node.dialProtocol(peerIdFromString(msg.peer), ECHO, { runOnLimitedConnection: true })
      const data = new TextEncoder().encode(msg.text)
      stream.send(data)
      await stream.close()
      const parts = []
      for await (const chunk of stream) parts.push(new TextDecoder().decode(chunk.subarray()))
      return { text: parts.join('') }
    }
    case 'autonat_ask': {
      // One dial-back request, as the autonat client sends it, with chosen addresses.
      const stream = await node.dialProtocol(peerIdFromString(msg.peer), '/libp2p/autonat/1.0.0')
      const messages = pbStream(stream).pb(AutonatMessage)
      await messages.write({
        type: AutonatMessage.MessageType.DIAL,
        dial: { peer: { id: node.peerId.toMultihash().bytes, addrs: msg.addrs.map(a => multiaddr(a).bytes) } }
      })
      const answer = await messages.read({ signal: AbortSignal.timeout(20000) })
      await stream.close()
      const r = answer.dialResponse ?? {}
      return { status: r.status, text: r.statusText, addr: r.addr == null ? null : multiaddr(r.addr).toString() }
    }
    case 'ping':
      return { rtt: await node.services.ping.ping(peerIdFromString(msg.peer)) }
    default:
      throw new Error('unknown command ' + msg.cmd)
  }
}

serveCommands({ stop: async () => { if (node) await node.stop() } }, handle)
