// Whole-file replacement that a reader or a SIGKILL never sees half done:
// the bytes go to a temporary file in the same directory, mode 0600, which is then
// renamed over the target.
import fs from 'node:fs/promises';
import path from 'node:path';

// The temporary name used beside a file: its extension is replaced by
// "<ext>.<pid>.tmp", so settings.json becomes settings.json.<pid>.tmp.
export function temporaryPathFor(filePath, pid = process.pid) {
  const { dir, name, ext } = path.parse(filePath);
  const extension = ext ? ext.slice(1) : 'json';
  return path.join(dir, `${name}.${extension}.${pid}.tmp`);
}

export async function writeFileAtomic(filePath, data, { fsync = false, pid = process.pid } = {}) {
  const temporary = temporaryPathFor(filePath, pid);
  let handle;
  try {
    handle = await fs.open(temporary, 'w', 0o600);
    await handle.writeFile(data);
    // The mode given to open() only applies to a new file; a left-over one keeps its own.
    await handle.chmod(0o600);
    if (fsync) await handle.sync();
    await handle.close();
    handle = undefined;
    await fs.rename(temporary, filePath);
  } catch (error) {
    if (handle) await handle.close().catch(() => {});
    await fs.rm(temporary, { force: true }).catch(() => {});
    throw error;
  }
}
