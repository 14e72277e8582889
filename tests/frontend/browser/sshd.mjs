// A real OpenSSH server on 127.0.0.1 for the walks of remote machines:
// Debian's sshd started as a child with its own configuration, host key and
// authorized key in a temporary directory, as the served tests of the
// agents start it. Run as root it admits the unprivileged login
// "terminal-ssh" that scripts/install-deps.sh creates; run as another user,
// that user itself. The login's sessions get a home inside that directory.
//
//   const sshd = await startSshd();   // { skip } when it cannot run here
//   sshd.port, sshd.login, sshd.clientKey, sshd.hostFingerprint; sshd.stop()

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const SSHD = '/usr/sbin/sshd';
const KEYGEN = '/usr/bin/ssh-keygen';
const LOGIN = 'terminal-ssh';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

/** Whether something accepts connections on the port now. */
function accepts(port) {
  return new Promise((resolve) => {
    const c = net.connect({ host: '127.0.0.1', port });
    c.once('connect', () => { c.destroy(); resolve(true); });
    c.once('error', () => resolve(false));
  });
}

function keygen(dir, name, type) {
  execFileSync(KEYGEN, ['-q', '-t', type, '-N', '', '-C', name, '-f', path.join(dir, name)]);
  return fs.readFileSync(path.join(dir, name), 'utf8');
}

export async function startSshd() {
  if (!fs.existsSync(SSHD) || !fs.existsSync(KEYGEN)) return { skip: 'openssh-server is not installed (scripts/install-deps.sh installs it)' };
  let login = os.userInfo().username;
  let uid = process.getuid();
  let gid = process.getgid();
  if (uid === 0) {
    let ids;
    try {
      ids = execFileSync('/usr/bin/id', ['-u', LOGIN]).toString().trim() + ' ' + execFileSync('/usr/bin/id', ['-g', LOGIN]).toString().trim();
    } catch {
      return { skip: `the test login ${LOGIN} is missing (scripts/install-deps.sh creates it)` };
    }
    [uid, gid] = ids.split(' ').map(Number);
    login = LOGIN;
    fs.mkdirSync('/run/sshd', { recursive: true });
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'walk-sshd-'));
  fs.chmodSync(dir, 0o755);
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  fs.chownSync(home, uid, gid);
  fs.chmodSync(home, 0o700);
  const clientKey = keygen(dir, 'client', 'ed25519');
  fs.writeFileSync(path.join(dir, 'authorized_keys'), fs.readFileSync(path.join(dir, 'client.pub')));
  fs.chmodSync(path.join(dir, 'authorized_keys'), 0o644);
  keygen(dir, 'host', 'ed25519');
  const hostFingerprint = execFileSync(KEYGEN, ['-lf', path.join(dir, 'host.pub'), '-E', 'sha256']).toString().split(/\s+/)[1];
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'sshd_config'), [
    `Port ${port}`, 'ListenAddress 127.0.0.1', `HostKey ${path.join(dir, 'host')}`, `PidFile ${path.join(dir, 'sshd.pid')}`,
    `AuthorizedKeysFile ${path.join(dir, 'authorized_keys')}`, 'PasswordAuthentication no', 'KbdInteractiveAuthentication no',
    'PubkeyAuthentication yes', 'UsePAM no', 'StrictModes no', 'PermitRootLogin no', `AllowUsers ${login}`,
    'MaxSessions 64', 'MaxStartups 64', 'LogLevel ERROR', 'PrintMotd no', 'ClientAliveInterval 0', `SetEnv HOME=${home}`, '',
  ].join('\n'));
  const log = path.join(dir, 'sshd.log');
  const child = spawn(SSHD, ['-D', '-f', path.join(dir, 'sshd_config'), '-E', log], { stdio: 'ignore' });
  let exited = false;
  child.once('exit', () => { exited = true; });
  const stop = () => {
    if (!exited) child.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  };
  process.once('exit', () => { if (!exited) child.kill('SIGKILL'); });
  // Up to five seconds for the listener, checked as it comes up.
  for (let i = 0; i < 100 && !exited; i += 1) {
    if (await accepts(port)) return { port, login, clientKey, hostFingerprint, home, stop };
    await new Promise((r) => { setTimeout(r, 50); });
  }
  const why = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
  stop();
  return { skip: `sshd did not listen: ${why}` };
}
