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
//   s3 get BUCKET KEY FILE|-          s3 head BUCKET KEY        s3 rm BUCKET KEY
//   s3 ls BUCKET [PREFIX]             s3 put-meta BUCKET KEY [k=v...]  (replaces user metadata)
//   s3 presign-put BUCKET KEY [--expires SECONDS]  (prints a presigned PUT URL)
//   s3 list BUCKET [--prefix P] [--delimiter D] [--max-keys N] [--v1]
//                                     (every page of a listing; --v1: ListObjects)
//   s3 uploads BUCKET                 (unfinished multipart uploads)
//   az mb CONTAINER                   az rb CONTAINER            (with its blobs)
//   az put CONTAINER NAME FILE|- [k=v...] [--content-type T] [--block-size BYTES]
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
import fs from 'node:fs';
import {pipeline} from 'node:stream/promises';

// Some environments point the AWS SDK at a CA bundle file; the local stores are plain HTTP.
delete process.env.AWS_CA_BUNDLE;
// The pinned SDK supports this Node; its notice about future releases is noise in test output.
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED = 'true';

class UsageError extends Error {}

function env(name) {
  const v = process.env[name];
  if (!v) throw new UsageError(`${name} is not set (source the stores' env file)`);
  return v;
}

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

async function readInput(file) {
  if (file !== '-') return fs.readFileSync(file);
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  return Buffer.concat(chunks);
}

async function writeOutput(file, stream) {
  const out = file === '-' ? process.stdout : fs.createWriteStream(file);
  await pipeline(stream, out);
}

function printJson(v) {
  process.stdout.write(JSON.stringify(v) + '\n');
}

function iso(d) {
  return d ? new Date(d).toISOString() : null;
}

// ---------------------------------------------------------------- S3
async function s3Main(cmd, argv) {
  const sdk = await import('@aws-sdk/client-s3');
  const client = new sdk.S3Client({
    endpoint: env('BF_S3_ENDPOINT'),
    region: env('BF_S3_REGION'),
    credentials: {accessKeyId: env('BF_S3_ACCESS_KEY'), secretAccessKey: env('BF_S3_SECRET_KEY')},
    forcePathStyle: true,
    // Plain requests as older stores expect them: no default checksum headers or trailers.
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED',
    maxAttempts: 2,
  });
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
      const body = await readInput(file);
      const common = {Bucket, Key, Metadata: parseMeta(pos.slice(3))};
      if (opts['content-type']) common.ContentType = opts['content-type'];
      if (opts['part-size']) {
        await s3PutMultipart(sdk, send, common, body, parseSize(opts['part-size'], '--part-size'));
      } else {
        await send(sdk.PutObjectCommand, {...common, Body: body, ContentLength: body.length});
      }
      return;
    }
    case 'get': {
      need(pos, 3, 's3 get BUCKET KEY FILE|-');
      const r = await send(sdk.GetObjectCommand, {Bucket: pos[0], Key: pos[1]});
      await writeOutput(pos[2], r.Body);
      return;
    }
    case 'head': {
      need(pos, 2, 's3 head BUCKET KEY');
      const r = await send(sdk.HeadObjectCommand, {Bucket: pos[0], Key: pos[1]});
      printJson({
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
      printJson(items);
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
      printJson(pages);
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
      printJson((r.Uploads ?? []).map((u) => ({key: u.Key, uploadId: u.UploadId})));
      return;
    }
    case 'presign-put': {
      need(pos, 2, 's3 presign-put BUCKET KEY [--expires SECONDS]');
      process.stdout.write(await s3PresignPut(pos[0], pos[1],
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
async function s3PresignPut(bucket, key, expiresIn) {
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

async function s3PutMultipart(sdk, send, common, body, partSize) {
  const {UploadId} = await send(sdk.CreateMultipartUploadCommand, common);
  const parts = [];
  try {
    for (let off = 0, n = 1; off < body.length || n === 1; off += partSize, n++) {
      const chunk = body.subarray(off, off + partSize);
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
async function azMain(cmd, argv) {
  const az = await import('@azure/storage-blob');
  const cred = new az.StorageSharedKeyCredential(env('BF_AZ_ACCOUNT'), env('BF_AZ_KEY'));
  const service = new az.BlobServiceClient(env('BF_AZ_ENDPOINT'), cred);
  const {pos, opts} = parseArgs(argv, []);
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
      const body = await readInput(pos[2]);
      const o = {metadata: parseMeta(pos.slice(3))};
      if (opts['content-type']) o.blobHTTPHeaders = {blobContentType: opts['content-type']};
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
      await writeOutput(pos[2], r.readableStreamBody);
      return;
    }
    case 'props': {
      need(pos, 2, 'az props CONTAINER NAME');
      const r = await blob().getProperties();
      printJson({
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
      printJson(items);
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
    default:
      throw new UsageError(`unknown az command "${cmd}"`);
  }
}

// ---------------------------------------------------------------- main
async function main() {
  const [store, cmd, ...rest] = process.argv.slice(2);
  if (store === 's3' && cmd) return s3Main(cmd, rest);
  if (store === 'az' && cmd) return azMain(cmd, rest);
  throw new UsageError('usage: client.mjs s3|az COMMAND ARGS... (see the top of client.mjs)');
}

main().then(
    () => process.exit(0),
    (e) => {
      const what = process.argv.slice(2, 4).join(' ');
      if (e instanceof UsageError) {
        process.stderr.write(`client: ${e.message}\n`);
        process.exit(2);
      }
      const status = e.$metadata?.httpStatusCode ?? e.statusCode;
      const code = e.Code ?? e.details?.errorCode ?? e.code ?? e.name;
      process.stderr.write(`client: ${what}: ${code}: ${e.message}` +
                           (status ? ` (HTTP ${status})` : '') + '\n');
      process.exit(status === 404 ? 3 : 1);
    });
