// Independent store client for the integration tests: prepares store state and checks what
// reached a store, through the vendors' own SDKs (AWS SDK v3 for S3, @azure/storage-blob for
// Azure) rather than through blobferry's code.
//
// Reads BF_S3_ENDPOINT, BF_S3_ACCESS_KEY, BF_S3_SECRET_KEY, BF_S3_REGION (path-style requests)
// and BF_AZ_ENDPOINT, BF_AZ_ACCOUNT, BF_AZ_KEY, as written by up.sh.
//
// usage: node client.mjs s3|az COMMAND ARGS... [--option VALUE...]
//   s3 mb BUCKET                      s3 rb BUCKET [--force]   (--force empties it first)
//   s3 put BUCKET KEY FILE|- [k=v...] [--content-type T] [--part-size BYTES]
//                                     [--part-sizes A,B,...]  (uneven parts: part N has the
//                                     N-th size, the last size repeats)
//   s3 get BUCKET KEY FILE|-          s3 head BUCKET KEY        s3 rm BUCKET KEY
//   s3 ls BUCKET [PREFIX]             s3 put-meta BUCKET KEY [k=v...]  (replaces user metadata)
//   s3 presign-put BUCKET KEY [--expires SECONDS]  (prints a presigned PUT URL)
//   s3 list BUCKET [--prefix P] [--delimiter D] [--max-keys N] [--v1]
//                                     (every page of a listing; --v1: ListObjects)
//   s3 uploads BUCKET                 (unfinished multipart uploads)
//   az mb CONTAINER                   az rb CONTAINER            (with its blobs)
//   az put CONTAINER NAME FILE|- [k=v...] [--content-type T] [--block-size BYTES [--md5]]
//                                     (--md5: each block with its Content-MD5, the blob with
//                                     x-ms-blob-content-md5, as a checked upload sends them)
//   az get CONTAINER NAME FILE|-      az props CONTAINER NAME    az rm CONTAINER NAME
//   az ls CONTAINER [PREFIX]          az put-meta CONTAINER NAME [k=v...]
// FILE "-" is standard input or output. head, props and ls print one JSON document:
//   s3 head: {"contentLength","contentType","etag","lastModified","metadata":{...}}
//   s3 ls:   [{"key","size","etag","lastModified"}...]
//   s3 list: [{"objects":[{"key","size","etag","lastModified","storageClass","owner"}...],
//              "prefixes":[...]}...]  one entry per page, in the store's order; owner is
//              {"id","displayName"} or null, absent fields null
//   s3 uploads: [{"key","uploadId"}...]
//   az props: {"contentLength","contentType","etag","lastModified","blobType","contentMD5",
//              "metadata":{...}}
//   az ls:   [{"name","size","etag","lastModified","blobType","metadata":{...}}...]
// Exit status: 0 done, 3 the bucket/container/object does not exist (HTTP 404), 2 usage,
// 1 any other failure (with a message on standard error; keys are never printed).
//
// node client.mjs serve: answers many commands in one process, so that a test binary pays for
// Node's start and the SDKs' loading once instead of once per command. Requests arrive on
// standard input, answers leave on descriptor 3; each request is run on its own, one at a time:
//   request: one line of JSON {"args":[...],"cwd":DIR,"env":{NAME:VALUE...},"stdin":BYTES}
//            followed by BYTES bytes of standard input for the command
//   answer:  one line "STATUS OUTBYTES ERRBYTES" followed by the command's standard output and
//            standard error
// "env" holds the store variables above as the caller sees them; relative FILE paths are taken
// from "cwd". The server ends at the end of its input.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {pipeline} from 'node:stream/promises';
import {Writable} from 'node:stream';

// Some environments point the AWS SDK at a CA bundle file; the local stores are plain HTTP.
delete process.env.AWS_CA_BUNDLE;
// The pinned SDK supports this Node; its notice about future releases is noise in test output.
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED = 'true';

class UsageError extends Error {}

// One command's surroundings: its store variables, working directory, standard input and the
// output it collects. The command line form and the server form differ only here.
class Io {
  constructor(vars, cwd, stdin) {
    this.vars = vars;
    this.cwd = cwd;
    this.stdin = stdin;  // a Buffer, or a function that reads all of standard input
    this.out = [];
    this.err = [];
  }
  env(name) {
    const v = this.vars[name];
    if (!v) throw new UsageError(`${name} is not set (source the stores' env file)`);
    return v;
  }
  async input(file) {
    if (file !== '-') return fs.readFileSync(path.resolve(this.cwd, file));
    if (typeof this.stdin === 'function') this.stdin = await this.stdin();
    return this.stdin;
  }
  async output(file, stream) {
    if (file !== '-') {
      await pipeline(stream, fs.createWriteStream(path.resolve(this.cwd, file)));
      return;
    }
    const out = this.out;
    await pipeline(stream, new Writable({
      write(chunk, enc, done) {
        out.push(Buffer.from(chunk));
        done();
      },
    }));
  }
  print(text) {
    this.out.push(Buffer.from(text));
  }
}

const kStoreVars = ['BF_S3_ENDPOINT', 'BF_S3_ACCESS_KEY', 'BF_S3_SECRET_KEY', 'BF_S3_REGION',
                    'BF_AZ_ENDPOINT', 'BF_AZ_ACCOUNT', 'BF_AZ_KEY'];

// Splits arguments into positionals and --options (each option takes one value, except flags).
function parseArgs(argv, flags) {
  const pos = [];
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a.startsWith('--')) {
      const name = a.slice(2);
      if (flags.includes(name)) {
        opts[name] = true;
      } else {
        if (i + 1 >= argv.length) throw new UsageError(`${a} needs a value`);
        opts[name] = argv[++i];
      }
    } else {
      pos.push(a);
    }
  }
  return {pos, opts};
}

function need(pos, n, usage) {
  if (pos.length < n) throw new UsageError(`usage: ${usage}`);
}

function parseMeta(pairs) {
  const meta = {};
  for (const p of pairs) {
    const eq = p.indexOf('=');
    if (eq <= 0) throw new UsageError(`metadata must be k=v, got "${p}"`);
    meta[p.slice(0, eq)] = p.slice(eq + 1);
  }
  return meta;
}

function parseSize(text, what) {
  const n = Number(text);
  if (!Number.isInteger(n) || n <= 0) throw new UsageError(`${what} must be a positive integer`);
  return n;
}

function printJson(io, v) {
  io.print(JSON.stringify(v) + '\n');
}

function iso(d) {
  return d ? new Date(d).toISOString() : null;
}

// ---------------------------------------------------------------- S3
// Clients are kept for the life of the process, one per set of store variables. Connections are
// not kept open between requests: a server that closes an idle one must not fail the next
// command.
const clients = new Map();
function cachedClient(kind, io, names, make) {
  const id = JSON.stringify([kind, ...names.map((n) => io.env(n))]);
  if (!clients.has(id)) clients.set(id, make());
  return clients.get(id);
}

async function s3Main(io, cmd, argv) {
  const sdk = await import('@aws-sdk/client-s3');
  const {NodeHttpHandler} = await import('@smithy/node-http-handler');
  const env = (name) => io.env(name);
  const client = cachedClient('s3', io, kStoreVars.slice(0, 4), () => new sdk.S3Client({
    endpoint: env('BF_S3_ENDPOINT'),
    region: env('BF_S3_REGION'),
    credentials: {accessKeyId: env('BF_S3_ACCESS_KEY'), secretAccessKey: env('BF_S3_SECRET_KEY')},
    forcePathStyle: true,
    // Plain requests as older stores expect them: no default checksum headers or trailers.
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED',
    maxAttempts: 2,
    requestHandler: new NodeHttpHandler({httpAgent: new http.Agent({keepAlive: false})}),
  }));
  const {pos, opts} = parseArgs(argv, ['force']);
  const send = (C, input) => client.send(new C(input));

  switch (cmd) {
    case 'mb':
      need(pos, 1, 's3 mb BUCKET');
      await send(sdk.CreateBucketCommand, {Bucket: pos[0]});
      return;
    case 'rb':
      need(pos, 1, 's3 rb BUCKET [--force]');
      if (opts.force) await s3Empty(sdk, send, pos[0]);
      await send(sdk.DeleteBucketCommand, {Bucket: pos[0]});
      return;
    case 'put': {
      need(pos, 3, 's3 put BUCKET KEY FILE|- [k=v...] [--content-type T] [--part-size BYTES]');
      const [Bucket, Key, file] = pos;
      const body = await io.input(file);
      const common = {Bucket, Key, Metadata: parseMeta(pos.slice(3))};
      if (opts['content-type']) common.ContentType = opts['content-type'];
      if (opts['part-sizes']) {
        const sizes = opts['part-sizes'].split(',').map((t) => parseSize(t, '--part-sizes'));
        await s3PutMultipart(sdk, send, common, body, sizes);
      } else if (opts['part-size']) {
        await s3PutMultipart(sdk, send, common, body, [parseSize(opts['part-size'], '--part-size')]);
      } else {
        await send(sdk.PutObjectCommand, {...common, Body: body, ContentLength: body.length});
      }
      return;
    }
    case 'get': {
      need(pos, 3, 's3 get BUCKET KEY FILE|-');
      const r = await send(sdk.GetObjectCommand, {Bucket: pos[0], Key: pos[1]});
      await io.output(pos[2], r.Body);
      return;
    }
    case 'head': {
      need(pos, 2, 's3 head BUCKET KEY');
      const r = await send(sdk.HeadObjectCommand, {Bucket: pos[0], Key: pos[1]});
      printJson(io, {
        contentLength: r.ContentLength,
        contentType: r.ContentType ?? null,
        etag: r.ETag ?? null,
        lastModified: iso(r.LastModified),
        metadata: r.Metadata ?? {},
      });
      return;
    }
    case 'ls': {
      need(pos, 1, 's3 ls BUCKET [PREFIX]');
      const items = [];
      let token;
      do {
        const r = await send(sdk.ListObjectsV2Command,
                             {Bucket: pos[0], Prefix: pos[1], ContinuationToken: token});
        for (const o of r.Contents ?? []) {
          items.push({key: o.Key, size: o.Size, etag: o.ETag, lastModified: iso(o.LastModified)});
        }
        token = r.IsTruncated ? r.NextContinuationToken : undefined;
      } while (token);
      printJson(io, items);
      return;
    }
    case 'list': {
      need(pos, 1, 's3 list BUCKET [--prefix P] [--delimiter D] [--max-keys N] [--v1]');
      const pages = [];
      const input = {Bucket: pos[0], Prefix: opts.prefix, Delimiter: opts.delimiter};
      if (opts['max-keys']) input.MaxKeys = parseSize(opts['max-keys'], '--max-keys');
      for (let more = true; more;) {
        let r;
        if (opts.v1) {
          r = await send(sdk.ListObjectsCommand, input);
          const last = [...(r.Contents ?? []).map((o) => o.Key),
                        ...(r.CommonPrefixes ?? []).map((p) => p.Prefix)].sort().pop();
          input.Marker = r.NextMarker ?? last;
        } else {
          r = await send(sdk.ListObjectsV2Command, {...input, FetchOwner: true});
          input.ContinuationToken = r.NextContinuationToken;
        }
        pages.push({
          objects: (r.Contents ?? []).map((o) => ({
            key: o.Key,
            size: o.Size ?? null,
            etag: o.ETag ?? null,
            lastModified: iso(o.LastModified),
            storageClass: o.StorageClass ?? null,
            owner: o.Owner ? {id: o.Owner.ID ?? null, displayName: o.Owner.DisplayName ?? null}
                           : null,
          })),
          prefixes: (r.CommonPrefixes ?? []).map((p) => p.Prefix),
        });
        more = Boolean(r.IsTruncated);
      }
      printJson(io, pages);
      return;
    }
    case 'rm':
      need(pos, 2, 's3 rm BUCKET KEY');
      await send(sdk.DeleteObjectCommand, {Bucket: pos[0], Key: pos[1]});
      return;
    case 'uploads': {
      need(pos, 1, 's3 uploads BUCKET');
      // Multipart uploads begun and neither completed nor aborted (first page).
      const r = await send(sdk.ListMultipartUploadsCommand, {Bucket: pos[0]});
      printJson(io, (r.Uploads ?? []).map((u) => ({key: u.Key, uploadId: u.UploadId})));
      return;
    }
    case 'presign-put': {
      need(pos, 2, 's3 presign-put BUCKET KEY [--expires SECONDS]');
      io.print(await s3PresignPut(io, pos[0], pos[1],
                                  parseSize(opts.expires ?? '3600', '--expires')) +
               '\n');
      return;
    }
    case 'put-meta': {
      need(pos, 2, 's3 put-meta BUCKET KEY [k=v...]');
      const [Bucket, Key] = pos;
      // A copy onto itself is the way S3 replaces an object's metadata.
      const head = await send(sdk.HeadObjectCommand, {Bucket, Key});
      await send(sdk.CopyObjectCommand, {
        Bucket,
        Key,
        CopySource: `${Bucket}/${encodeURIComponent(Key).replace(/%2F/g, '/')}`,
        MetadataDirective: 'REPLACE',
        Metadata: parseMeta(pos.slice(2)),
        ContentType: head.ContentType,
      });
      return;
    }
    default:
      throw new UsageError(`unknown s3 command "${cmd}"`);
  }
}

// A presigned PUT URL (query-string SigV4, unsigned payload): any HTTP client can then store a
// body under the key without signing anything itself.
async function s3PresignPut(io, bucket, key, expiresIn) {
  const env = (name) => io.env(name);
  const {SignatureV4} = await import('@smithy/signature-v4');
  const crypto = await import('node:crypto');
  class Sha256 {
    constructor(secret) {
      this.h = secret ? crypto.createHmac('sha256', Buffer.from(secret)) : crypto.createHash('sha256');
    }
    update(d) { this.h.update(typeof d === 'string' ? Buffer.from(d) : d); }
    async digest() { return new Uint8Array(this.h.digest()); }
  }
  const signer = new SignatureV4({
    credentials: {accessKeyId: env('BF_S3_ACCESS_KEY'), secretAccessKey: env('BF_S3_SECRET_KEY')},
    region: env('BF_S3_REGION'),
    service: 's3',
    sha256: Sha256,
    uriEscapePath: false,
  });
  const u = new URL(env('BF_S3_ENDPOINT'));
  const path = `/${bucket}/${key.split('/').map(encodeURIComponent).join('/')}`;
  const signed = await signer.presign({
    method: 'PUT',
    protocol: u.protocol,
    hostname: u.hostname,
    port: u.port ? Number(u.port) : undefined,
    path,
    query: {},
    headers: {host: u.host, 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD'},
  }, {expiresIn});
  const q = Object.entries(signed.query)
      .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`)
      .join('&');
  return `${u.protocol}//${u.host}${path}?${q}`;
}

// Part N has sizes[N - 1] bytes, the last size repeating (one size: even parts).
async function s3PutMultipart(sdk, send, common, body, sizes) {
  const {UploadId} = await send(sdk.CreateMultipartUploadCommand, common);
  const parts = [];
  try {
    for (let off = 0, n = 1; off < body.length || n === 1; n++) {
      const partSize = sizes[Math.min(n, sizes.length) - 1];
      const chunk = body.subarray(off, off + partSize);
      off += partSize;
      const r = await send(sdk.UploadPartCommand, {
        Bucket: common.Bucket, Key: common.Key, UploadId, PartNumber: n, Body: chunk,
        ContentLength: chunk.length,
      });
      parts.push({PartNumber: n, ETag: r.ETag});
    }
    await send(sdk.CompleteMultipartUploadCommand, {
      Bucket: common.Bucket, Key: common.Key, UploadId, MultipartUpload: {Parts: parts},
    });
  } catch (e) {
    await send(sdk.AbortMultipartUploadCommand, {Bucket: common.Bucket, Key: common.Key, UploadId})
        .catch(() => {});
    throw e;
  }
}

async function s3Empty(sdk, send, Bucket) {
  let token;
  do {
    const r = await send(sdk.ListObjectsV2Command, {Bucket, ContinuationToken: token});
    for (const o of r.Contents ?? []) await send(sdk.DeleteObjectCommand, {Bucket, Key: o.Key});
    token = r.IsTruncated ? r.NextContinuationToken : undefined;
  } while (token);
  const u = await send(sdk.ListMultipartUploadsCommand, {Bucket});
  for (const up of u.Uploads ?? []) {
    await send(sdk.AbortMultipartUploadCommand, {Bucket, Key: up.Key, UploadId: up.UploadId});
  }
}

// ---------------------------------------------------------------- Azure
async function azMain(io, cmd, argv) {
  const az = await import('@azure/storage-blob');
  const env = (name) => io.env(name);
  const service = cachedClient('az', io, kStoreVars.slice(4), () => new az.BlobServiceClient(
      env('BF_AZ_ENDPOINT'), new az.StorageSharedKeyCredential(env('BF_AZ_ACCOUNT'), env('BF_AZ_KEY')),
      {keepAliveOptions: {enable: false}}));
  const {pos, opts} = parseArgs(argv, ['md5']);
  const container = (name) => service.getContainerClient(name);
  const blob = () => container(pos[0]).getBlockBlobClient(pos[1]);

  switch (cmd) {
    case 'mb':
      need(pos, 1, 'az mb CONTAINER');
      await container(pos[0]).create();
      return;
    case 'rb':
      need(pos, 1, 'az rb CONTAINER');
      await container(pos[0]).delete();
      return;
    case 'put': {
      need(pos, 3, 'az put CONTAINER NAME FILE|- [k=v...] [--content-type T] [--block-size N]');
      const body = await io.input(pos[2]);
      const o = {metadata: parseMeta(pos.slice(3))};
      if (opts['content-type']) o.blobHTTPHeaders = {blobContentType: opts['content-type']};
      if (opts.md5) {
        if (!opts['block-size']) throw new UsageError('az put: --md5 needs --block-size');
        await azPutBlocksWithMd5(blob(), body, o, parseSize(opts['block-size'], '--block-size'));
        return;
      }
      if (opts['block-size']) {
        // Staged blocks and a block list instead of one Put Blob.
        o.blockSize = parseSize(opts['block-size'], '--block-size');
        o.maxSingleShotSize = 0;
        o.concurrency = 1;
      }
      await blob().uploadData(body, o);
      return;
    }
    case 'get': {
      need(pos, 3, 'az get CONTAINER NAME FILE|-');
      const r = await blob().download();
      await io.output(pos[2], r.readableStreamBody);
      return;
    }
    case 'props': {
      need(pos, 2, 'az props CONTAINER NAME');
      const r = await blob().getProperties();
      printJson(io, {
        contentLength: r.contentLength,
        contentType: r.contentType ?? null,
        etag: r.etag ?? null,
        lastModified: iso(r.lastModified),
        blobType: r.blobType ?? null,
        contentMD5: r.contentMD5 ? Buffer.from(r.contentMD5).toString('base64') : null,
        metadata: r.metadata ?? {},
      });
      return;
    }
    case 'ls': {
      need(pos, 1, 'az ls CONTAINER [PREFIX]');
      const items = [];
      for await (const b of container(pos[0]).listBlobsFlat(
          {prefix: pos[1], includeMetadata: true})) {
        items.push({
          name: b.name,
          size: b.properties.contentLength,
          etag: b.properties.etag,
          lastModified: iso(b.properties.lastModified),
          blobType: b.properties.blobType ?? null,
          metadata: b.metadata ?? {},
        });
      }
      printJson(io, items);
      return;
    }
    case 'rm':
      need(pos, 2, 'az rm CONTAINER NAME');
      await blob().delete();
      return;
    case 'put-meta':
      need(pos, 2, 'az put-meta CONTAINER NAME [k=v...]');
      await blob().setMetadata(parseMeta(pos.slice(2)));
      return;
    case 'stage-block': {
      // An uncommitted block under a given (Base64) id, as a late block of another upload.
      need(pos, 4, 'az stage-block CONTAINER NAME BLOCKID FILE|-');
      const body = await io.input(pos[3]);
      await blob().stageBlock(pos[2], body, body.length);
      return;
    }
    default:
      throw new UsageError(`unknown az command "${cmd}"`);
  }
}

// ---------------------------------------------------------------- main
// Runs one command line; resolves to its exit status, with its output collected in io.
// Staged blocks of blockSize bytes, one at a time, each with its Content-MD5, then the block
// list with the blob's MD5 (x-ms-blob-content-md5).
async function azPutBlocksWithMd5(client, body, o, blockSize) {
  const {createHash} = await import('node:crypto');
  const ids = [];
  for (let off = 0, n = 0; off < body.length || n === 0; off += blockSize, n++) {
    const chunk = body.subarray(off, off + blockSize);
    const id = Buffer.from(`block-${String(n).padStart(6, '0')}`).toString('base64');
    await client.stageBlock(id, chunk, chunk.length,
                            {transactionalContentMD5: createHash('md5').update(chunk).digest()});
    ids.push(id);
  }
  await client.commitBlockList(ids, {
    metadata: o.metadata,
    blobHTTPHeaders: {...o.blobHTTPHeaders, blobContentMD5: createHash('md5').update(body).digest()},
  });
}

async function run(io, args) {
  const [store, cmd, ...rest] = args;
  try {
    if (store === 's3' && cmd) {
      await s3Main(io, cmd, rest);
    } else if (store === 'az' && cmd) {
      await azMain(io, cmd, rest);
    } else {
      throw new UsageError('usage: client.mjs s3|az COMMAND ARGS... (see the top of client.mjs)');
    }
    return 0;
  } catch (e) {
    if (e instanceof UsageError) {
      io.err.push(Buffer.from(`client: ${e.message}\n`));
      return 2;
    }
    const status = e.$metadata?.httpStatusCode ?? e.statusCode;
    const code = e.Code ?? e.details?.errorCode ?? e.code ?? e.name;
    io.err.push(Buffer.from(`client: ${args.slice(0, 2).join(' ')}: ${code}: ${e.message}` +
                            (status ? ` (HTTP ${status})` : '') + '\n'));
    return status === 404 ? 3 : 1;
  }
}

// Reads framed requests from standard input and answers each on descriptor 3.
async function serve() {
  let pending = Buffer.alloc(0);  // the start of a header line
  let header = null;
  let body = null;  // the request's standard input, filled as it arrives
  let filled = 0;
  const answer = (status, io) => {
    const out = Buffer.concat(io.out);
    const err = Buffer.concat(io.err);
    for (const b of [Buffer.from(`${status} ${out.length} ${err.length}\n`), out, err]) {
      for (let off = 0; off < b.length;) off += fs.writeSync(3, b, off, b.length - off);
    }
  };
  for await (const chunk of process.stdin) {
    let data = chunk;
    for (;;) {
      if (header === null) {
        const nl = data.indexOf(10);
        if (nl < 0) {
          pending = Buffer.concat([pending, data]);
          break;
        }
        header = JSON.parse(Buffer.concat([pending, data.subarray(0, nl)]).toString('utf8'));
        pending = Buffer.alloc(0);
        data = data.subarray(nl + 1);
        body = Buffer.alloc(header.stdin);
        filled = 0;
      }
      const take = Math.min(data.length, body.length - filled);
      data.copy(body, filled, 0, take);
      filled += take;
      data = data.subarray(take);
      if (filled < body.length) break;
      const io = new Io(header.env ?? {}, header.cwd ?? process.cwd(), body);
      const args = header.args;
      header = null;
      answer(await run(io, args), io);
      if (data.length === 0) break;
    }
  }
}

async function main() {
  const args = process.argv.slice(2);
  if (args.length === 1 && args[0] === 'serve') {
    await serve();
    return 0;
  }
  const io = new Io(process.env, process.cwd(), async () => {
    const chunks = [];
    for await (const c of process.stdin) chunks.push(c);
    return Buffer.concat(chunks);
  });
  const status = await run(io, args);
  for (const [stream, parts] of [[process.stdout, io.out], [process.stderr, io.err]]) {
    const b = Buffer.concat(parts);
    if (b.length) await new Promise((done) => stream.write(b, done));
  }
  return status;
}

main().then((status) => process.exit(status), (e) => {
  process.stderr.write(`client: ${e.stack ?? e}\n`);
  process.exit(1);
});
