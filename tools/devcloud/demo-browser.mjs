#!/usr/bin/env node
// A browser for the demo sign-in where no one can click: started as $BROWSER with devcloud's consent URL,
// it presses "Sign in as the demo user" and follows the redirect to the app's loopback listener.
// Trusts the CA named by SSL_CERT_FILE (devcloud's), else the system's. Exits 0 once the app has answered.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

function request(url, { method = 'GET', body, headers = {} } = {}) {
  const target = new URL(url);
  const client = target.protocol === 'https:' ? https : http;
  const caFile = process.env.SSL_CERT_FILE;
  const ca = target.protocol === 'https:' && caFile ? fs.readFileSync(caFile) : undefined;
  return new Promise((resolve, reject) => {
    const req = client.request(target, { method, ca, agent: false, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () =>
        resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString() }),
      );
    });
    req.on('error', reject);
    req.end(body);
  });
}

const unescapeHtml = (text) =>
  text.replace(/&(amp|lt|gt|quot|#39);/g, (_, e) => ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" })[e]);

// The consent form as a browser would submit it: its action and its hidden fields.
function consentForm(html, pageUrl) {
  const form = /<form method="post" action="([^"]+)">([\s\S]*?)<\/form>/.exec(html);
  if (!form) return null;
  const fields = new URLSearchParams();
  for (const [, name, value] of form[2].matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) {
    fields.append(name, unescapeHtml(value));
  }
  return { action: new URL(unescapeHtml(form[1]), pageUrl).href, body: fields.toString() };
}

async function main(url) {
  let answer = await request(url);
  if (answer.status === 200) {
    const form = consentForm(answer.text, url);
    if (!form) throw new Error('no consent form on the page');
    const headers = {
      'Content-Type': 'application/x-www-form-urlencoded',
      'Content-Length': Buffer.byteLength(form.body),
    };
    answer = await request(form.action, { method: 'POST', body: form.body, headers });
  }
  const location = answer.headers.location;
  if (answer.status !== 302 || !location) {
    throw new Error(`consent page answered ${answer.status}: ${answer.text.slice(0, 200)}`);
  }
  // Only the app's own loopback listener is followed.
  if (!location.startsWith('http://127.0.0.1:')) throw new Error('redirect leaves the loopback listener');
  const app = await request(location);
  if (app.status !== 200) throw new Error(`the app answered ${app.status}`);
}

if (process.argv.length < 3) {
  process.stderr.write('usage: demo-browser.mjs <authorization URL>\n');
  process.exit(2);
}
main(process.argv[2]).catch((err) => {
  process.stderr.write(`demo-browser: ${err.message}\n`);
  process.exit(1);
});
