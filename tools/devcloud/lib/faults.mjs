// Scripted misbehaviour for non-admin requests: error answers, delays, oversized bodies, dropped sockets.
import { HttpError, sendRaw } from './http-util.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Faults {
  constructor() {
    this.list = [];
  }

  add(request) {
    if (!request || typeof request !== 'object' || typeof request.path !== 'string' || request.path === '') {
      throw new HttpError(400, { error: 'path_required' });
    }
    const times = request.times ?? 1;
    if (!Number.isInteger(times) || times < 0) throw new HttpError(400, { error: 'bad_field', field: 'times' });
    for (const key of ['status', 'delayMs', 'bodyBytes']) {
      if (key in request && !(Number.isInteger(request[key]) && request[key] >= 0)) {
        throw new HttpError(400, { error: 'bad_field', field: key });
      }
    }
    if ('status' in request && (request.status < 100 || request.status > 599)) {
      throw new HttpError(400, { error: 'bad_field', field: 'status' });
    }
    const fault = { ...request, times, left: times };
    this.list.push(fault);
    return fault;
  }

  clear() {
    this.list = [];
  }

  // The first fault matching the request, used up by one; null when none matches.
  take(method, path) {
    const i = this.list.findIndex((f) => matches(f, method, path));
    if (i < 0) return null;
    const fault = this.list[i];
    if (fault.times !== 0 && --fault.left === 0) this.list.splice(i, 1);
    return fault;
  }
}

function matches(fault, method, path) {
  if (fault.method && fault.method.toUpperCase() !== method.toUpperCase()) return false;
  return fault.path.endsWith('*') ? path.startsWith(fault.path.slice(0, -1)) : path === fault.path;
}

// Plays a fault. Returns true when the request was answered (or dropped) here, false when the route
// should still run (a delay on its own).
export async function play(fault, req, res) {
  if (fault.delayMs) await sleep(fault.delayMs);
  if (fault.drop) {
    req.socket.destroy();
    return true;
  }
  const answers = 'status' in fault || 'body' in fault || 'json' in fault || 'bodyBytes' in fault;
  if (!answers) return false;
  const status = fault.status ?? 500;
  if ('json' in fault) sendRaw(res, status, JSON.stringify(fault.json), 'application/json');
  else if ('bodyBytes' in fault) sendRaw(res, status, Buffer.alloc(fault.bodyBytes, 0x61), 'application/octet-stream');
  else sendRaw(res, status, String(fault.body ?? ''), 'text/plain');
  return true;
}
