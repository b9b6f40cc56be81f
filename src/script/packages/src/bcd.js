// BCD (binary-coded decimal) encoder: two decimal digits per byte, the tens
// digit in the high half of the byte.
'use strict';

var Buffer = require('buffer').Buffer;

// Writes `number` (taken as an unsigned 32-bit integer) as BCD, least
// significant digit pair last. `target` is either a length (the result is
// left-filled with zero bytes up to it) or a Buffer that receives the digits
// right-aligned after zero bytes. Without it the result has one byte per
// digit pair. Digit pairs that do not fit are dropped from the high end.
function encode(number, target) {
  var n = number >>> 0;
  var pairs = [];
  do {
    var pair = n % 100;
    n = Math.floor(n / 100);
    pairs.push(((pair / 10) << 4) | pair % 10);
  } while (n > 0);

  var out;
  if (Buffer.isBuffer(target)) {
    out = target;
  } else if (typeof target === 'number' && target >= 0) {
    out = Buffer.alloc(Math.floor(target));
  } else {
    out = Buffer.alloc(pairs.length);
  }
  out.fill(0);
  for (var i = 0; i < pairs.length && i < out.length; i++) {
    out[out.length - 1 - i] = pairs[i];
  }
  return out;
}

// Reads each byte of `buf` as two decimal digits, high half first. A half
// that is not a decimal digit makes the buffer invalid.
function decode(buf) {
  var result = 0;
  for (var i = 0; i < buf.length; i++) {
    var hi = buf[i] >> 4;
    var lo = buf[i] & 0x0f;
    if (hi > 9 || lo > 9) {
      throw new Error('wrong buffer');
    }
    result = result * 100 + hi * 10 + lo;
  }
  return result;
}

module.exports = { encode: encode, decode: decode };
