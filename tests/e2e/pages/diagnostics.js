window.diagnosticsScriptRan = true;
