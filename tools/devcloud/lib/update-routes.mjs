// The update host: the Launcher's manifest, naming the version the cloud was told is current. It offers no
// download, so a Launcher of that version is up to date.
import { HttpError, sendJson } from './http-util.mjs';

export const MANIFEST_PATH = '/launcher/portable-latest.json';

export function updateRoute(method, path) {
  if (method !== 'GET' || path !== MANIFEST_PATH) return null;
  return (ctx) => {
    if (!ctx.launcherVersion) throw new HttpError(404, { error: 'not_found' });
    sendJson(ctx.res, 200, { version: ctx.launcherVersion });
  };
}
