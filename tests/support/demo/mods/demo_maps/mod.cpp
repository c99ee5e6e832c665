// Gives the name, link and texts shown for the demo mod about maps.
name = "Demo Maps";
picture = "";
actionName = "Website";
action = "https://example.invalid/";
tooltip = "Map markers and briefings for demo missions";
overview = "A small mod of the Tavro demo community. Its files are stand-ins, not a real Arma 3 addon.";
