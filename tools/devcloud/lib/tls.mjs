// A throwaway certificate authority and a server certificate for the loopback address, made with the
// openssl tool so clients can be pointed at a private CA file.
import { execFileSync } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

function openssl(args) {
  try {
    execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (err) {
    throw new Error(`openssl ${args[0]} failed: ${err.stderr?.toString().trim() || err.message}`);
  }
}

function stillValid(certFile) {
  try {
    const validTo = Date.parse(new X509Certificate(fs.readFileSync(certFile)).validTo);
    return validTo > Date.now() + 24 * 3600 * 1000;
  } catch {
    return false;
  }
}

// A caller that made the three files itself (a test on a system without the openssl tool) keeps them.
export function makeCertificates(dir) {
  const caFile = path.join(dir, 'ca.pem');
  const caKey = path.join(dir, 'ca-key.pem');
  const certFile = path.join(dir, 'server.pem');
  const keyFile = path.join(dir, 'server-key.pem');
  if ([caFile, certFile, keyFile].every((f) => fs.existsSync(f)) && stillValid(certFile)) {
    return { caFile, certFile, keyFile };
  }
  const csr = path.join(dir, 'server.csr');
  const ext = path.join(dir, 'server-ext.cnf');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];

  openssl(['req', '-x509', ...ec, '-days', '30', '-subj', '/CN=devcloud throwaway CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-keyout', caKey, '-out', caFile]);
  openssl(['req', '-new', ...ec, '-subj', '/CN=127.0.0.1', '-keyout', keyFile, '-out', csr]);
  fs.writeFileSync(ext, [
    'subjectAltName=IP:127.0.0.1,DNS:localhost',
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    '',
  ].join('\n'));
  openssl(['x509', '-req', '-days', '30', '-in', csr, '-CA', caFile, '-CAkey', caKey, '-set_serial',
    `0x${Date.now().toString(16)}`, '-extfile', ext, '-out', certFile]);
  // Nobody needs to sign anything else with this CA: drop its key.
  for (const f of [caKey, csr, ext]) fs.rmSync(f, { force: true });
  fs.chmodSync(keyFile, 0o600);
  return { caFile, certFile, keyFile };
}
