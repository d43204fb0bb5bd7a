// Makes IPFS blocks for the gateway bootstrap tests. Reads a JSON array of
// {"name", "text", "cid_version" (0 or 1)} from stdin and prints a JSON array
// of {"name", "cid", "block_hex"}: version 0 gives a dag-pb UnixFS file block
// ("Qm..."), version 1 a raw block ("bafk...").
import { importer } from 'ipfs-unixfs-importer'
import { MemoryBlockstore } from 'blockstore-core/memory'

const chunks = []
for await (const chunk of process.stdin) chunks.push(chunk)
const wanted = JSON.parse(Buffer.concat(chunks).toString('utf8'))

async function blockBytes (store, cid) {
  const got = store.get(cid)
  if (got instanceof Uint8Array) return got
  if (typeof got?.then === 'function') return await got
  const parts = []
  for await (const part of got) parts.push(part)
  return Buffer.concat(parts)
}

const out = []
for (const item of wanted) {
  const store = new MemoryBlockstore()
  const v1 = item.cid_version === 1
  let root
  for await (const entry of importer([{ content: new TextEncoder().encode(item.text) }], store, {
    cidVersion: v1 ? 1 : 0,
    rawLeaves: v1
  })) root = entry.cid
  const block = await blockBytes(store, root)
  out.push({ name: item.name, cid: root.toString(), block_hex: Buffer.from(block).toString('hex') })
}
process.stdout.write(JSON.stringify(out))
