// The shell's command and event bridge, injected before the page runs.
export const shell = window.__TOLVO__;

export function invoke(cmd, args) {
  return shell.invoke(cmd, args);
}
