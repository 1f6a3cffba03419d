// Whole-file replacement that a reader or a SIGKILL never sees half done:
// the bytes go to a temporary file in the same directory, mode 0600, which is then
// renamed over the target. Nothing here follows a symbolic link found at one of our
// paths, and the folder must be ours: another user who could plant a link there would
// otherwise have us write, or change the mode of, a file of their choosing.
import { constants } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';

const { O_RDONLY, O_WRONLY, O_CREAT, O_EXCL, O_NOFOLLOW, O_NONBLOCK } = constants;
// The 'wx' flags, and no following a link at the name.
const CREATE_NEW = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
// O_NONBLOCK: a FIFO at the name must not keep the open waiting for a writer.
const READ_OWN = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;

// A path of ours that cannot be used as it is: a link, another user's, not a file.
export class UnsafePathError extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

async function isSymlink(filePath) {
  return fs.lstat(filePath).then(
    (stats) => stats.isSymbolicLink(),
    () => false,
  );
}

// Rewords the failure of an O_NOFOLLOW open at a link (ELOOP, or ENOTDIR with
// O_DIRECTORY) as what it is.
async function explained(error, filePath) {
  if (['ELOOP', 'EMLINK', 'ENOTDIR'].includes(error.code) && (await isSymlink(filePath))) {
    return new UnsafePathError(`${filePath} is a symbolic link; it is not followed`, 'ESYMLINK');
  }
  return error;
}

const ownerOf = () => (typeof process.geteuid === 'function' ? process.geteuid() : null);

// Refused: another user's file or folder may hold anything, "protection off" included.
function refuseForeign(stats, filePath) {
  const owner = ownerOf();
  if (owner !== null && stats.uid !== owner) {
    throw new UnsafePathError(`${filePath} belongs to another user`, 'EFOREIGN');
  }
}

// Makes `directory` a folder of ours with mode 0700: created so when missing, narrowed
// when others may read or write it. Refused: a link, not a folder, another user's.
export async function ensurePrivateDir(directory) {
  // Something else already there is told below.
  await fs.mkdir(directory, { recursive: true, mode: 0o700 }).catch((error) => {
    if (error.code !== 'EEXIST') throw error;
  });
  let handle;
  try {
    handle = await fs.open(directory, O_RDONLY | O_NOFOLLOW | constants.O_DIRECTORY);
  } catch (error) {
    if (error.code === 'ENOTDIR' && !(await isSymlink(directory))) {
      throw new UnsafePathError(`${directory} is not a folder`, 'ENOTDIR');
    }
    throw await explained(error, directory);
  }
  try {
    const stats = await handle.stat();
    refuseForeign(stats, directory);
    if (stats.mode & 0o077) await handle.chmod(stats.mode & 0o700);
  } finally {
    await handle.close();
  }
}

// A new file with `mode` set on the open descriptor, whatever the umask. Something
// already at the name (a leftover, a planted link) is unlinked, which never touches
// what a link points to, and creation is tried once more.
export async function createNewFile(filePath, mode = 0o600) {
  let handle;
  try {
    handle = await fs.open(filePath, CREATE_NEW, mode);
  } catch (error) {
    if (error.code !== 'EEXIST') throw error;
    await fs.unlink(filePath);
    handle = await fs.open(filePath, CREATE_NEW, mode);
  }
  try {
    await handle.chmod(mode);
  } catch (error) {
    await handle.close().catch(() => {});
    throw error;
  }
  return handle;
}

// Reads a regular file of ours, in a folder of ours, of at most `limit` bytes as UTF-8
// without following a link at either. Errors keep their code (ENOENT for a missing file
// or folder).
export async function readOwnFile(filePath, limit) {
  const directory = path.dirname(filePath);
  let folder;
  try {
    folder = await fs.open(directory, O_RDONLY | O_NOFOLLOW | constants.O_DIRECTORY);
  } catch (error) {
    throw await explained(error, directory);
  }
  try {
    refuseForeign(await folder.stat(), directory);
  } finally {
    await folder.close();
  }
  let handle;
  try {
    handle = await fs.open(filePath, READ_OWN);
  } catch (error) {
    throw await explained(error, filePath);
  }
  try {
    const stats = await handle.stat();
    if (!stats.isFile()) throw new UnsafePathError(`${filePath} is not a regular file`, 'ENOTREG');
    refuseForeign(stats, filePath);
    if (stats.size > limit) throw new UnsafePathError(`${filePath} is larger than ${limit} bytes`, 'EFBIG');
    const buffer = Buffer.alloc(limit + 1);
    let size = 0;
    for (;;) {
      const { bytesRead } = await handle.read(buffer, size, buffer.length - size, null);
      if (bytesRead === 0) break;
      size += bytesRead;
      if (size > limit) throw new UnsafePathError(`${filePath} is larger than ${limit} bytes`, 'EFBIG');
    }
    return buffer.subarray(0, size).toString('utf8');
  } finally {
    await handle.close();
  }
}

// The temporary name used beside a file: its extension is replaced by
// "<ext>.<pid>.tmp", so settings.json becomes settings.json.<pid>.tmp.
export function temporaryPathFor(filePath, pid = process.pid) {
  const { dir, name, ext } = path.parse(filePath);
  const extension = ext ? ext.slice(1) : 'json';
  return path.join(dir, `${name}.${extension}.${pid}.tmp`);
}

export async function writeFileAtomic(filePath, data, { fsync = false, pid = process.pid } = {}) {
  await ensurePrivateDir(path.dirname(filePath));
  // A link at the target is told, not replaced: the user may have made it.
  if (await isSymlink(filePath)) {
    throw new UnsafePathError(`${filePath} is a symbolic link; it is not followed`, 'ESYMLINK');
  }
  const temporary = temporaryPathFor(filePath, pid);
  let handle;
  let created = false;
  try {
    handle = await createNewFile(temporary, 0o600);
    created = true;
    await handle.writeFile(data);
    if (fsync) await handle.sync();
    await handle.close();
    handle = undefined;
    await fs.rename(temporary, filePath);
  } catch (error) {
    if (handle) await handle.close().catch(() => {});
    if (created) await fs.rm(temporary, { force: true }).catch(() => {});
    throw error;
  }
}
