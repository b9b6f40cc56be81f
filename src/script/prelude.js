// Script-side helpers of the runtime, evaluated once into the startup
// snapshot after the package bundles. The value of this file is an object
// the host keeps out of the scripts' reach: `format` and `inspect` (Node.js
// util rules), `makeConsole` and `makeRequire` (completed per environment
// with host functions) and `noop` (entered to make a pending termination take
// effect at once).
(function () {
  'use strict';

  var hasOwn = Object.prototype.hasOwnProperty;
  var objectToString = Object.prototype.toString;
  var identifierRe = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
  var maxArrayItems = 100;
  var maxBufferBytes = 50;
  var breakLength = 80;

  function quote(s) {
    var out = "'";
    for (var i = 0; i < s.length; i++) {
      var c = s.charAt(i);
      var code = s.charCodeAt(i);
      if (c === "'") out += "\\'";
      else if (c === '\\') out += '\\\\';
      else if (c === '\n') out += '\\n';
      else if (c === '\t') out += '\\t';
      else if (c === '\r') out += '\\r';
      else if (code < 0x20 || code === 0x7f) out += '\\x' + (code < 16 ? '0' : '') + code.toString(16).toUpperCase();
      else out += c;
    }
    return out + "'";
  }

  function formatNumber(n) {
    return Object.is(n, -0) ? '-0' : String(n);
  }

  function formatPrimitive(v) {
    switch (typeof v) {
      case 'string': return quote(v);
      case 'number': return formatNumber(v);
      case 'bigint': return String(v) + 'n';
      case 'boolean': return String(v);
      case 'undefined': return 'undefined';
      case 'symbol': return v.toString();
    }
    return 'null';
  }

  function functionName(fn) {
    var src = '';
    try { src = Function.prototype.toString.call(fn); } catch (e) { src = ''; }
    var isClass = /^class\b/.test(src);
    var name = fn.name ? String(fn.name) : '';
    if (isClass) return '[class ' + (name || '(anonymous)') + ']';
    return '[Function: ' + (name || '(anonymous)') + ']';
  }

  function constructorName(obj) {
    var proto = Object.getPrototypeOf(obj);
    if (proto === null) return null;
    var ctor = proto.constructor;
    return typeof ctor === 'function' && ctor.name ? ctor.name : '';
  }

  function formatKey(k) {
    if (typeof k === 'symbol') return '[' + k.toString() + ']';
    return identifierRe.test(k) ? k : quote(k);
  }

  function join(prefix, entries, open, close, indent) {
    if (entries.length === 0) return prefix + open + close;
    var total = prefix.length + open.length + close.length + entries.length;
    var multiline = false;
    for (var i = 0; i < entries.length; i++) {
      total += entries[i].length;
      if (entries[i].indexOf('\n') >= 0) multiline = true;
    }
    if (!multiline && total + indent.length <= breakLength) {
      return prefix + open + ' ' + entries.join(', ') + ' ' + close;
    }
    var pad = indent + '  ';
    return prefix + open + '\n' + pad + entries.join(',\n' + pad) + '\n' + indent + close;
  }

  function isBuffer(v) {
    return v instanceof Uint8Array && v._isBuffer === true;
  }

  function formatValue(v, depth, seen, indent) {
    if (v === null || (typeof v !== 'object' && typeof v !== 'function')) return formatPrimitive(v);
    if (seen.indexOf(v) >= 0) return '[Circular]';
    if (typeof v === 'function') {
      var keys = Object.keys(v);
      if (keys.length === 0 || depth > 2) return functionName(v);
      seen.push(v);
      var fentries = keys.map(function (k) { return formatKey(k) + ': ' + formatValue(v[k], depth + 1, seen, indent + '  '); });
      seen.pop();
      return join(functionName(v) + ' ', fentries, '{', '}', indent);
    }
    var tag = objectToString.call(v);
    if (v instanceof Date) return isNaN(v.getTime()) ? 'Invalid Date' : v.toISOString();
    if (v instanceof RegExp) return RegExp.prototype.toString.call(v);
    if (v instanceof Error) return v.stack ? String(v.stack) : Error.prototype.toString.call(v);
    if (isBuffer(v)) {
      var hex = [];
      for (var b = 0; b < v.length && b < maxBufferBytes; b++) hex.push((v[b] < 16 ? '0' : '') + v[b].toString(16));
      var more = v.length > maxBufferBytes ? ' ... ' + (v.length - maxBufferBytes) + ' more bytes' : '';
      return '<Buffer' + (hex.length ? ' ' + hex.join(' ') : '') + more + '>';
    }
    if (ArrayBuffer.isView(v) && !(v instanceof DataView)) {
      if (depth > 2) return '[' + constructorName(v) + ']';
      var items = [];
      for (var t = 0; t < v.length && t < maxArrayItems; t++) items.push(formatPrimitive(v[t]));
      if (v.length > maxArrayItems) items.push('... ' + (v.length - maxArrayItems) + ' more items');
      return join(constructorName(v) + '(' + v.length + ') ', items, '[', ']', indent);
    }
    if (v instanceof ArrayBuffer) return 'ArrayBuffer { byteLength: ' + v.byteLength + ' }';
    if (typeof Promise === 'function' && v instanceof Promise) return 'Promise {}';
    var isArray = Array.isArray(v);
    var isMap = v instanceof Map;
    var isSet = v instanceof Set;
    if (depth > 2) {
      if (isArray) return '[Array]';
      var n = constructorName(v);
      return '[' + (n || 'Object') + ']';
    }
    seen.push(v);
    var entries = [];
    var inner = indent + '  ';
    var prefix = '';
    if (isArray) {
      var shown = Math.min(v.length, maxArrayItems);
      var holes = 0;
      for (var i = 0; i < shown; i++) {
        if (!hasOwn.call(v, i)) { holes++; continue; }
        if (holes > 0) { entries.push('<' + holes + ' empty item' + (holes > 1 ? 's' : '') + '>'); holes = 0; }
        entries.push(formatValue(v[i], depth + 1, seen, inner));
      }
      if (holes > 0) entries.push('<' + holes + ' empty item' + (holes > 1 ? 's' : '') + '>');
      if (v.length > maxArrayItems) entries.push('... ' + (v.length - maxArrayItems) + ' more items');
      Object.keys(v).forEach(function (k) {
        if (!/^(0|[1-9][0-9]*)$/.test(k)) entries.push(formatKey(k) + ': ' + formatValue(v[k], depth + 1, seen, inner));
      });
      seen.pop();
      var an = constructorName(v);
      return join(an && an !== 'Array' ? an + '(' + v.length + ') ' : '', entries, '[', ']', indent);
    }
    if (isMap) {
      v.forEach(function (val, key) {
        entries.push(formatValue(key, depth + 1, seen, inner) + ' => ' + formatValue(val, depth + 1, seen, inner));
      });
      prefix = 'Map(' + v.size + ') ';
    } else if (isSet) {
      v.forEach(function (val) { entries.push(formatValue(val, depth + 1, seen, inner)); });
      prefix = 'Set(' + v.size + ') ';
    } else {
      var cname = constructorName(v);
      if (cname === null) prefix = '[Object: null prototype] ';
      else if (cname !== 'Object') prefix = (cname || tag.slice(8, -1)) + ' ';
    }
    Object.keys(v).forEach(function (k) {
      entries.push(formatKey(k) + ': ' + formatValue(v[k], depth + 1, seen, inner));
    });
    Object.getOwnPropertySymbols(v).forEach(function (s) {
      if (Object.prototype.propertyIsEnumerable.call(v, s)) {
        entries.push(formatKey(s) + ': ' + formatValue(v[s], depth + 1, seen, inner));
      }
    });
    seen.pop();
    return join(prefix, entries, '{', '}', indent);
  }

  function inspect(v) {
    return formatValue(v, 0, [], '');
  }

  // %s of util.format: text as is, numbers and other primitives in their
  // text form, objects without an own toString inspected shallowly.
  function formatString(v) {
    if (typeof v === 'string') return v;
    if (typeof v === 'bigint') return String(v) + 'n';
    if (typeof v === 'number') return formatNumber(v);
    if (typeof v === 'symbol') return v.toString();
    if (v === null || typeof v !== 'object') return String(v);
    if (v instanceof Error) return v.stack ? String(v.stack) : String(v);
    if (typeof v.toString === 'function' && v.toString !== Object.prototype.toString &&
        v.toString !== Array.prototype.toString && !(v instanceof Date)) {
      return String(v);
    }
    return formatValue(v, 1, [], '');
  }

  function stringifyJSON(v) {
    try {
      return JSON.stringify(v);
    } catch (e) {
      if (e instanceof TypeError && /circular/i.test(String(e.message))) return '[Circular]';
      throw e;
    }
  }

  function format(first) {
    var args = arguments;
    var out = '';
    var next = 0;
    if (typeof first === 'string') {
      next = 1;
      var last = 0;
      for (var i = 0; i < first.length - 1; i++) {
        if (first.charCodeAt(i) !== 37) continue;  // '%'
        var c = first.charAt(i + 1);
        if (c === '%') {
          out += first.slice(last, i) + '%';
          last = i + 2;
          i++;
          continue;
        }
        if (next >= args.length) continue;
        var rep;
        var a;
        switch (c) {
          case 's': rep = formatString(args[next++]); break;
          case 'd':
            a = args[next++];
            if (typeof a === 'bigint') rep = String(a) + 'n';
            else if (typeof a === 'symbol') rep = 'NaN';
            else rep = formatNumber(Number(a));
            break;
          case 'i':
            a = args[next++];
            if (typeof a === 'bigint') rep = String(a) + 'n';
            else if (typeof a === 'symbol') rep = 'NaN';
            else rep = formatNumber(parseInt(a));
            break;
          case 'f':
            a = args[next++];
            rep = typeof a === 'symbol' ? 'NaN' : formatNumber(parseFloat(a));
            break;
          case 'j': rep = stringifyJSON(args[next++]); break;
          case 'o':
          case 'O': rep = inspect(args[next++]); break;
          case 'c': next++; rep = ''; break;
          default: continue;
        }
        out += first.slice(last, i) + rep;
        last = i + 2;
        i++;
      }
      out += first.slice(last);
    }
    for (; next < args.length; next++) {
      var v = args[next];
      if (out.length > 0 || next > 0) out += ' ';
      out += typeof v === 'string' ? v : inspect(v);
    }
    return out;
  }

  var util = { format: format, inspect: inspect };

  // write(stream, text): stream 1 is standard output, 2 standard error.
  function makeConsole(write) {
    function printer(stream) {
      return function () { write(stream, format.apply(null, arguments)); };
    }
    return {
      log: printer(1),
      info: printer(1),
      debug: printer(1),
      warn: printer(2),
      error: printer(2),
    };
  }

  // host: resolve(dir, name) -> path, read(path) -> text,
  // compile(text, path) -> function(exports, require, module, __filename, __dirname),
  // dirname(path) -> dir.
  function makeRequire(host, natives) {
    var cache = Object.create(null);
    function requireFrom(dir) {
      return function require(name) {
        if (typeof name !== 'string' || name === '') {
          throw new TypeError('The "id" argument must be a non-empty string');
        }
        var bare = name.indexOf('node:') === 0 ? name.slice(5) : name;
        if (hasOwn.call(natives, bare)) return natives[bare];
        var path = host.resolve(dir, name);
        var cached = cache[path];
        if (cached) return cached.exports;
        var module = { id: path, filename: path, loaded: false, exports: {} };
        cache[path] = module;
        try {
          var text = host.read(path);
          if (/\.json$/i.test(path)) {
            module.exports = JSON.parse(text);
          } else {
            var fn = host.compile(text, path);
            var moduleDir = host.dirname(path);
            fn.call(module.exports, module.exports, requireFrom(moduleDir), module, path, moduleDir);
          }
        } catch (e) {
          delete cache[path];
          throw e;
        }
        module.loaded = true;
        return module.exports;
      };
    }
    return requireFrom('');
  }

  // Array.prototype.fill is one builtin call that never checks whether the
  // run was stopped: a huge range (new Array(5e7).fill(0)) would keep the
  // thread busy past the time limit and allocate far past the heap limit.
  // Large ranges are filled in slices, and a stop takes effect between two
  // of them; small ranges go to the builtin unchanged.
  var nativeFill = Array.prototype.fill;
  var fillSlice = 65536;
  function toIntegerOrInfinity(v) {
    var n = +v;
    return n !== n ? 0 : Math.trunc(n);
  }
  function fill(value) {
    if (this === null || this === undefined) {
      throw new TypeError('Array.prototype.fill called on null or undefined');
    }
    var o = Object(this);
    if (Array.isArray(o) && o.length <= fillSlice) return nativeFill.apply(o, arguments);
    var len = toIntegerOrInfinity(o.length);
    len = len <= 0 ? 0 : Math.min(len, Number.MAX_SAFE_INTEGER);
    var start = toIntegerOrInfinity(arguments[1]);
    var end = arguments[2] === undefined ? len : toIntegerOrInfinity(arguments[2]);
    var k = start < 0 ? Math.max(len + start, 0) : Math.min(start, len);
    var last = end < 0 ? Math.max(len + end, 0) : Math.min(end, len);
    while (k < last) {
      var next = Math.min(k + fillSlice, last);
      nativeFill.call(o, value, k, next);
      k = next;
    }
    return o;
  }
  Object.defineProperty(Array.prototype, 'fill', {
    value: fill, writable: true, enumerable: false, configurable: true,
  });

  return {
    util: util,
    format: format,
    inspect: inspect,
    makeConsole: makeConsole,
    makeRequire: makeRequire,
    noop: function () {},
  };
})()
