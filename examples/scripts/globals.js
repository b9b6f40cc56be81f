// @ts-check
// The packages and functions every script has at hand. The body is a hex
// Modbus frame without its CRC, e.g. "010300000001"; the answer shows what
// the globals make of it.

/** @type {Vantor.DataHandler} */
function handler(context, request) {
  var frame = Buffer.from(request.body.trim(), 'hex');
  var crcValue = crc.checksumModbus(frame);
  var withCrc = Buffer.concat([frame, Buffer.from([crcValue & 0xff, crcValue >> 8])]);
  _state.runs = (_state.runs || 0) + 1;
  return {
    message: {
      frame: withCrc.toString('hex'),
      crc32: crc.checksum32(Buffer.from('123456789'), 0xedb88320).toString(16),
      bcd: bcd.encode(1234, 3).toString('hex'),
      md5: CryptoJS.MD5('vantor').toString(),
      sum: _.sum([1, 2, 3]),
      day: moment.utc(0).format('YYYY-MM-DD'),
      xml: xmlJs.js2xml({ a: { _text: 'b' } }, { compact: true }),
      gbk: iconv.encode('温度', 'gbk').toString('hex'),
      runs: _state.runs
    }
  };
}
