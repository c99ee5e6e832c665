// Tavro Eden bridge: lets the Ostrel AI mission tools work in the Eden editor
// through the Tavro launcher. It is active only when the launcher started the
// game with the bridge on, which the tavro_eden extension then reports.
class CfgPatches {
    class tavro_eden {
        name = "Tavro Eden bridge";
        units[] = {};
        weapons[] = {};
        requiredVersion = 2.06;
        requiredAddons[] = {"3DEN"};
        author = "Ostrel";
        is3DENmod = 1;
    };
};

class CfgFunctions {
    class tavro_eden {
        tag = "tavro_eden";
        class bridge {
            file = "tavro\eden\functions";
            class start {};
            class handle {};
            class json {};
        };
    };
};

class Cfg3DEN {
    class EventHandlers {
        class tavro_eden {
            init = "[] call (uiNamespace getVariable ['tavro_eden_fnc_start', {}])";
            onMissionNew = "[] call (uiNamespace getVariable ['tavro_eden_fnc_start', {}])";
            onMissionLoad = "[] call (uiNamespace getVariable ['tavro_eden_fnc_start', {}])";
            onTerrainNew = "[] call (uiNamespace getVariable ['tavro_eden_fnc_start', {}])";
            onMissionSave = "[] call (uiNamespace getVariable ['tavro_eden_fnc_start', {}])";
        };
    };
};
