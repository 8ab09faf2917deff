window.settingsScriptRan = true;
