// The "/zevo/shard/1" messages: CBOR maps with text keys. A request is
// {model, shard_id}; a response is {found, data} with data as an array of
// unsigned integers, one a byte.
export function head (major, v) {
  const m = major << 5
  if (v < 24) return [m | v]
  if (v <= 0xff) return [m | 24, v]
  if (v <= 0xffff) return [m | 25, v >> 8, v & 0xff]
  return [m | 26, (v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff]
}

export function text (s) {
  const b = new TextEncoder().encode(s)
  return [...head(3, b.length), ...b]
}

export function encodeRequest (model, shardId) {
  return Uint8Array.from([...head(5, 2), ...text('model'), ...text(model), ...text('shard_id'), ...head(0, shardId)])
}

// A decoder for the definite-length items these messages use. An array of
// small unsigned integers comes back as a Uint8Array.
export function decode (buf) {
  let at = 0
  const need = (n) => { if (at + n > buf.length) throw new Error('truncated CBOR at ' + at) }
  const arg = (info) => {
    if (info < 24) return info
    const len = { 24: 1, 25: 2, 26: 4, 27: 8 }[info]
    if (!len) throw new Error('unsupported CBOR length ' + info)
    need(len)
    let v = 0
    for (let i = 0; i < len; i++) v = v * 256 + buf[at++]
    return v
  }
  const item = () => {
    need(1)
    const b = buf[at++]
    const major = b >> 5
    const info = b & 0x1f
    if (major === 7) {
      if (info === 20) return false
      if (info === 21) return true
      if (info === 22) return null
      throw new Error('unsupported CBOR simple value ' + info)
    }
    const n = arg(info)
    switch (major) {
      case 0: return n
      case 2: need(n); at += n; return buf.slice(at - n, at)
      case 3: need(n); at += n; return new TextDecoder().decode(buf.subarray(at - n, at))
      case 4: {
        const out = []
        let bytes = true
        for (let i = 0; i < n; i++) {
          const v = item()
          if (typeof v !== 'number' || v > 255) bytes = false
          out.push(v)
        }
        return bytes ? Uint8Array.from(out) : out
      }
      case 5: {
        const out = {}
        for (let i = 0; i < n; i++) { const k = item(); out[k] = item() }
        return out
      }
      default: throw new Error('unsupported CBOR major type ' + major)
    }
  }
  const value = item()
  if (at !== buf.length) throw new Error('trailing bytes after CBOR item')
  return value
}
