'use strict';
// Starts one of the static programs of the platform package that matches this machine, with this
// process's arguments and standard streams, and ends with the program's exit status (or its
// signal). The platform packages are optional dependencies of this one: npm installs only the
// one whose os and cpu fields match, and nothing is downloaded at install time or at run time.
const { spawn } = require('child_process');

const PLATFORM_PACKAGES = {
  'linux x64': '@kelvane-explore-tamrel/linux-x64',
  'linux arm64': '@kelvane-explore-tamrel/linux-arm64',
};

function fail(message) {
  process.stderr.write(`${message}\n`);
  process.exit(1);
}

function programPath(name) {
  const pkg = PLATFORM_PACKAGES[`${process.platform} ${process.arch}`];
  if (!pkg) {
    fail(`${name}: no build for ${process.platform} on ${process.arch} ` +
         '(there are builds for Linux on x64 and arm64)');
  }
  try {
    return require.resolve(`${pkg}/bin/${name}`);
  } catch (e) {
    fail(`${name}: the package ${pkg} is not installed ` +
         '(it is an optional dependency: install without --omit=optional or --no-optional)');
  }
  return undefined;
}

function run(name) {
  const child = spawn(programPath(name), process.argv.slice(2), { stdio: 'inherit' });
  // Signals meant for the program reach it; this process ends when it does.
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT']) {
    process.on(signal, () => child.kill(signal));
  }
  child.on('error', (error) => fail(`${name}: ${error.message}`));
  child.on('exit', (code, signal) => {
    if (signal) {
      process.removeAllListeners(signal);
      process.kill(process.pid, signal);
      return;
    }
    process.exit(code);
  });
}

module.exports = { run, PLATFORM_PACKAGES };
