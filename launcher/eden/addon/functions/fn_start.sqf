// Run by the editor's events. Installs the polling loop once per open
// scenario (each scenario has a mission namespace of its own) and tells the
// launcher which scenario is open.
if (!is3DEN) exitWith {};
private _status = "tavro_eden" callExtension "status";
if !(_status in ["connected", "waiting"]) exitWith {};

if (isNil {missionNamespace getVariable "tavro_eden_eh"}) then {
    missionNamespace setVariable ["tavro_eden_buffer", ""];
    missionNamespace setVariable ["tavro_eden_next", 0];
    // At most one pass per 0.1 s and per frame; a pass polls up to 200 times
    // and runs at most one complete request.
    private _handler = addMissionEventHandler ["EachFrame", {
        if (diag_tickTime < tavro_eden_next) exitWith {};
        tavro_eden_next = diag_tickTime + 0.1;
        for "_i" from 1 to 200 do {
            private _piece = "tavro_eden" callExtension "poll";
            if (_piece isEqualTo "") exitWith {};
            tavro_eden_buffer = tavro_eden_buffer + (_piece select [1, count _piece]);
            if ((_piece select [0, 1]) isEqualTo "=") exitWith {
                private _request = tavro_eden_buffer;
                tavro_eden_buffer = "";
                [_request] call (uiNamespace getVariable "tavro_eden_fnc_handle");
            };
        };
    }];
    missionNamespace setVariable ["tavro_eden_eh", _handler];
    if (_status isEqualTo "connected") then {
        ["Ostrel AI mission tools are connected to this editor", 0, 5] call BIS_fnc_3DENNotification;
    };
};

private _hello = createHashMapFromArray [
    ["world", worldName],
    ["mission", missionName],
    ["path", getMissionPath ""]
];
"tavro_eden" callExtension ["hello", [[_hello] call (uiNamespace getVariable "tavro_eden_fnc_json")]];
