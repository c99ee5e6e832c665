// Gives the name, link and texts shown for the demo's large terrain mod.
name = "Demo Terrain Data";
picture = "";
actionName = "Website";
action = "https://example.invalid/";
tooltip = "Terrain data of the demo community";
overview = "A large stand-in file, made when the demo starts, so that the download speed test has something to measure.";
