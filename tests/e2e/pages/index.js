// A page script: allowed by the policy as a script of the page's own origin.
window.scriptRan = true;
window.ipcAtStart = typeof window.__TOVIK__;
