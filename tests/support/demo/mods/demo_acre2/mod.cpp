// Gives the name, link and texts shown for a demo radio mod.
name = "ACRE2 (demo)";
picture = "";
actionName = "Website";
action = "https://example.invalid/";
tooltip = "Stand-in for the ACRE2 radio mod";
overview = "A small mod of the Tavro demo community. Its files are stand-ins, not a real Arma 3 addon.";
