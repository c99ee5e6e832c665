// Gives the name, link and texts shown for the demo core mod.
name = "Demo Core";
picture = "";
actionName = "Website";
action = "https://example.invalid/";
tooltip = "Core scripts of the demo community";
overview = "A small mod of the Tavro demo community. Its files are stand-ins, not a real Arma 3 addon.";
