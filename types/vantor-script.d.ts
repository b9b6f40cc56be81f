// The script API of the vantor HTTP device-intake driver: the globals every
// data and command processing script has at hand, the two handler
// signatures, the request a data script gets and the answer it returns, the
// request description a command script returns, the callback's response and
// result, the context store and the work-table client.
//
// For an editor: put a jsconfig.json beside the scripts (see
// examples/scripts/jsconfig.json) that includes this file, and start each
// script with // @ts-check. docs/scripts.md says what each part does.

declare namespace Vantor {
  /** Header name (canonical form, "Content-Type") → its values. */
  type HeaderLists = { [name: string]: string[] };

  /** The TLS facts of a request that came over HTTPS. */
  interface Tls {
    /** "TLSv1.2" or "TLSv1.3" */
    version: string;
    cipher: string;
    /** RFC 2253 form of the client certificate's subject ("O=Plant,CN=gw-01"); only with one */
    subject?: string;
    issuer?: string;
    /** the certificate's serial number, hex */
    serial?: string;
    /** "2027-12-31T23:59:59Z" */
    notAfter?: string;
    /** SHA-256 of the certificate, lower-case hex */
    fingerprint?: string;
  }

  /** The device's HTTP request, as the data script's handler gets it. */
  interface Request {
    /** the request target: path and, after "?", the query */
    url: string;
    /** the client's "host:port" */
    remoteAddr: string;
    /** "GET", "POST", ... as sent */
    method: string;
    /** every header but Host, names in canonical form */
    headers: HeaderLists;
    /** decoded query parameters: name → values */
    query: { [name: string]: string[] };
    /** the query as sent, without "?" */
    rawQuery: string;
    /** the decoded path */
    path: string;
    /** the route template's variables ("/meter/{gateway}" → {gateway: "gw-01"}) */
    pathVariables: { [name: string]: string };
    /** cookie name → value (a later cookie of the same name wins) */
    cookies: { [name: string]: string };
    /** the body as text; "" when the request declares no positive Content-Length */
    body: string;
    /** only for requests over HTTPS */
    tls?: Tls;
  }

  /** One entry of an answer's `result`: values of one device at one time. */
  interface Point {
    /** the device's custom id (a number is taken as its text) */
    id: string | number;
    /** milliseconds since 1970-01-01 UTC; whole milliseconds; absent: 0 (stamped when written) */
    time?: number;
    /** the table of the device; absent: the script's own table */
    table?: string;
    /** read, but not carried further */
    cid?: string;
    /** tag id → value; null and undefined values are left out */
    values: { [tag: string]: unknown };
  }

  /** What a data script's handler returns. Every field is optional. */
  interface Answer {
    /** the HTTP status; absent: 200. A text is converted ("201" → 201) */
    statusCode?: number | string;
    /** response headers: a text or a list of texts each */
    headers?: { [name: string]: string | string[] };
    /** the body: an object or array is sent as JSON, anything else as its text */
    message?: unknown;
    /** points for devices */
    result?: Point[];
  }

  /** The context store of the table, shared by its data and command scripts. */
  interface Context {
    /** stores a value (objects as a copy); a key is converted to text */
    put(key: unknown, value: unknown): void;
    containsKey(key: unknown): boolean;
    /** the stored value (objects as a fresh copy), or undefined */
    get(key: unknown): any;
    remove(key: unknown): void;
    /** reads and removes in one step; of two callers exactly one gets the value */
    getAndRemove(key: unknown): any;
    /**
     * Reports a deferred command's outcome to the platform (its run log).
     * Returns undefined on success, an Error otherwise; never throws.
     */
    reportCommand(serialNo: string, table: string, state: CommandState | string, result?: unknown): Error | undefined;
  }

  /** The data processing script's handler: called once per device request. */
  type DataHandler = (context: Context, request: Request) => Answer | undefined | null;

  /** A platform command, as the command script sees it. */
  interface Command {
    name: string;
    showName: string;
    ops: { param: string; value: string }[] | null;
    params: { [name: string]: any } | null;
  }

  /** The request a command script's handler asks the driver to send. */
  interface CommandRequest {
    url: string;
    /** GET, POST, PUT or PATCH, in any letter case */
    method: string;
    /** header name (as written) → a text or a list of texts; the only headers sent */
    headers?: { [name: string]: string | string[] };
    /** true: the body as form data; false: as JSON; absent: form when Content-Type says so */
    form?: boolean;
    /** form mode: an object whose values are texts or lists of texts; else sent as JSON (a text as a quoted JSON string) */
    body?: unknown;
    /** timeout: the whole exchange's limit in milliseconds, an integer; 0 or absent: 15000 */
    options?: { timeout?: number };
  }

  /** The command processing script's handler: called once per platform command. */
  type CommandHandler = (
    context: Context,
    serialNo: string,
    table: string,
    customId: string,
    command: Command,
  ) => CommandRequest;

  /** The device's answer to the command's request. */
  interface CommandResponse {
    statusCode: number;
    headers: HeaderLists;
    body: string;
  }

  type CommandState = 'success' | 'failure' | 'pending';

  /** What a command script's callback returns. */
  interface CommandResult {
    state: CommandState;
    result: string | null;
  }

  /** The command script's optional callback: reads the device's answer. */
  type CommandCallback = (
    context: Context,
    serialNo: string,
    table: string,
    deviceId: string,
    command: Command,
    response: CommandResponse,
  ) => CommandResult;

  /** What a work-table function answers; it never throws. */
  interface CallResult<T> {
    success: boolean;
    /** "OK" on success; a text for a bad argument; an Error when the platform call failed */
    message: string | Error | null;
    data?: T;
    /** with an error the platform answered for an update or delete */
    code?: unknown;
  }

  /** The platform's work tables, for the project of the driver. */
  interface WorkTableClient {
    /** `query` is a non-empty object in the platform's query language */
    queryWorkTable(table: string, query: object): CallResult<object[]>;
    /** data: the new row's id */
    saveWorkTableRow(table: string, row: object): CallResult<unknown>;
    updateWorkTableRowById(table: string, rowId: string | number, data: object): CallResult<never>;
    deleteWorkTableRowById(table: string, rowId: string | number): CallResult<never>;
  }

  /** Log records with the table, the group and the script's name. */
  interface Logger {
    Debug(...args: unknown[]): void;
    Info(...args: unknown[]): void;
    Warn(...args: unknown[]): void;
    Error(...args: unknown[]): void;
  }

  interface Console {
    log(...args: unknown[]): void;
    info(...args: unknown[]): void;
    debug(...args: unknown[]): void;
    warn(...args: unknown[]): void;
    error(...args: unknown[]): void;
  }

  /** CRC functions; a `data` that is no Buffer, or an absent `poly`, ends the run. */
  interface Crc {
    checksum16(data: Buffer, poly: number): number;
    checksum32(data: Buffer, poly: number): number;
    checksum64(data: Buffer, poly: number): number;
    checksumModbus(data: Buffer): number;
  }

  interface ApiLib {
    /** blocks the script for `ms` milliseconds (counts against the time limit) */
    SleepMill(ms: number): void;
  }

  interface Bcd {
    /** two decimal digits per byte, left-filled with zero bytes to `length` or into `target` */
    encode(value: number, lengthOrTarget?: number | Buffer): Buffer;
    /** throws "wrong buffer" when a half-byte is above 9 */
    decode(data: Buffer): number;
  }
}

/** The Node.js Buffer API (the buffer package), as far as scripts commonly use it. */
interface Buffer extends Uint8Array<ArrayBufferLike> {
  toString(encoding?: string, start?: number, end?: number): string;
  toJSON(): { type: 'Buffer'; data: number[] };
  equals(other: Uint8Array<ArrayBufferLike>): boolean;
  write(text: string, offset?: number, length?: number, encoding?: string): number;
  readUInt8(offset?: number): number;
  readUInt16BE(offset?: number): number;
  readUInt16LE(offset?: number): number;
  readUInt32BE(offset?: number): number;
  readUInt32LE(offset?: number): number;
  readInt8(offset?: number): number;
  readInt16BE(offset?: number): number;
  readInt16LE(offset?: number): number;
  readInt32BE(offset?: number): number;
  readInt32LE(offset?: number): number;
  readFloatBE(offset?: number): number;
  readFloatLE(offset?: number): number;
  readDoubleBE(offset?: number): number;
  readDoubleLE(offset?: number): number;
  writeUInt8(value: number, offset?: number): number;
  writeUInt16BE(value: number, offset?: number): number;
  writeUInt16LE(value: number, offset?: number): number;
  writeUInt32BE(value: number, offset?: number): number;
  writeUInt32LE(value: number, offset?: number): number;
  writeInt16BE(value: number, offset?: number): number;
  writeInt16LE(value: number, offset?: number): number;
  writeInt32BE(value: number, offset?: number): number;
  writeInt32LE(value: number, offset?: number): number;
  writeFloatBE(value: number, offset?: number): number;
  writeFloatLE(value: number, offset?: number): number;
  writeDoubleBE(value: number, offset?: number): number;
  writeDoubleLE(value: number, offset?: number): number;
}
interface BufferConstructor {
  from(data: string, encoding?: string): Buffer;
  from(data: ArrayLike<number> | ArrayBufferLike | Uint8Array<ArrayBufferLike>): Buffer;
  alloc(size: number, fill?: number | string): Buffer;
  concat(list: ReadonlyArray<Uint8Array<ArrayBufferLike>>, totalLength?: number): Buffer;
  isBuffer(value: unknown): value is Buffer;
  byteLength(text: string, encoding?: string): number;
}
declare var Buffer: BufferConstructor;

declare var logger: Vantor.Logger;
declare var console: Vantor.Console;
declare var crc: Vantor.Crc;
declare var apilib: Vantor.ApiLib;
declare var bcd: Vantor.Bcd;
/** absent when the driver has no platform client (the script test tool) */
declare var client: Vantor.WorkTableClient;
/** the same object as `client` */
declare var clients: Vantor.WorkTableClient;
/** values kept between runs of the same executor (not shared between executors) */
declare var _state: { [name: string]: any };
/** loads a module from script.modulesDir (default: the working directory) */
declare function require(name: string): any;

// The bundled packages, typed loosely: lodash 4.17.21, crypto-js 4.1.1,
// moment 2.29.4, xml-js 1.6.11, @formulajs/formulajs 3.1.7, iconv-lite 0.6.3.
declare var lodash: any;
declare var _: any;
declare var cryptoJs: any;
declare var CryptoJS: any;
declare var moment: any;
declare var xmlJs: any;
declare var formulajsformulajs: any;
declare var formulajs: any;
declare var iconvLite: any;
declare var iconv: any;
