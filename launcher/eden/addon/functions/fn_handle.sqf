// Runs one request of the launcher against the scenario open in Eden and
// answers it through the extension. The request text is the array
// ["id", "command", arguments], the arguments a list of [key, value] pairs.
params ["_text"];
private _request = parseSimpleArray _text;
if (count _request < 3) exitWith {};
_request params ["_id", "_command", "_pairs"];
private _args = createHashMapFromArray (if (_pairs isEqualType []) then { _pairs } else { [] });
private _json = uiNamespace getVariable "tavro_eden_fnc_json";

// The entity with this Eden id, or the error naming the id.
private _lookup = {
    params ["_eid"];
    private _entity = get3DENEntity _eid;
    if (isNil "_entity") then { throw format ["there's no entity %1 in the editor", _eid] };
    if (_entity isEqualType 0 || {_entity isEqualTo ""} ||
        {(_entity isEqualTypeAny [objNull, grpNull]) && {isNull _entity}}) then {
        throw format ["there's no entity %1 in the editor", _eid];
    };
    _entity
};

// An attribute's value, or the default when Eden has none.
private _attr = {
    params ["_entity", "_name", "_default"];
    private _value = _entity get3DENAttribute _name;
    if (_value isEqualType [] && {count _value > 0}) then { _value select 0 } else { _default }
};

// [x, y, height] from an item, each falling back to the current position.
private _position = {
    params ["_item", "_current"];
    [
        _item getOrDefault ["x", _current select 0],
        _item getOrDefault ["y", _current select 1],
        _item getOrDefault ["height", _current select 2]
    ]
};

private _record = {
    params ["_entity"];
    private _pos = [_entity, "position", [0, 0, 0]] call _attr;
    private _rot = [_entity, "rotation", [0, 0, 0]] call _attr;
    private _kind = "object";
    if (_entity isKindOf "AllVehicles") then { _kind = "vehicle" };
    if (_entity isKindOf "CAManBase") then { _kind = "unit" };
    private _out = createHashMapFromArray [
        ["id", get3DENEntityID _entity],
        ["type", typeOf _entity],
        ["x", _pos select 0],
        ["y", _pos select 1],
        ["height", _pos select 2],
        ["dir", _rot select 2],
        ["name", [_entity, "name", ""] call _attr],
        ["kind", _kind]
    ];
    if (_kind isEqualTo "unit") then {
        _out set ["side", str side group _entity];
        _out set ["group", get3DENEntityID group _entity];
        _out set ["playable", [_entity, "ControlMP", false] call _attr];
        _out set ["description", [_entity, "description", ""] call _attr];
        if (vehicle _entity != _entity) then { _out set ["in_vehicle", get3DENEntityID vehicle _entity] };
    };
    _out
};

private _answer = createHashMap;
try {
    private _data = switch (_command) do {
        case "info": {
            private _all = all3DENEntities;
            createHashMapFromArray [
                ["world", worldName],
                ["mission", missionName],
                ["title", "Scenario" get3DENMissionAttribute "IntelBriefingName"],
                ["path", getMissionPath ""],
                ["objects", count (_all select 0)],
                ["groups", count (_all select 1)],
                ["triggers", count (_all select 2)],
                ["waypoints", count (_all select 4)],
                ["markers", count (_all select 5)],
                ["camera", getPosATL get3DENCamera]
            ]
        };
        case "list": {
            private _all = all3DENEntities;
            private _objects = if (_args getOrDefault ["selected", false]) then { get3DENSelected "object" } else { _all select 0 };
            private _near = _args getOrDefault ["near", []];
            if (_near isEqualType [] && {count _near == 3}) then {
                _near params ["_nx", "_ny", "_nr"];
                _objects = _objects select { (_x distance2D [_nx, _ny]) <= _nr };
            };
            private _limit = _args getOrDefault ["limit", 300];
            createHashMapFromArray [
                ["objects", (_objects select [0, _limit max 0]) apply { [_x] call _record }],
                ["total", count _objects],
                ["triggers", (_all select 2) apply {
                    private _p = getPosATL _x;
                    createHashMapFromArray [
                        ["id", get3DENEntityID _x], ["x", _p select 0], ["y", _p select 1],
                        ["text", [_x, "text", ""] call _attr]
                    ]
                }],
                ["waypoints", (_all select 4) apply {
                    private _p = waypointPosition _x;
                    createHashMapFromArray [
                        ["id", get3DENEntityID _x], ["group", get3DENEntityID (_x select 0)], ["index", _x select 1],
                        ["type", waypointType _x], ["x", _p select 0], ["y", _p select 1]
                    ]
                }],
                ["markers", (_all select 5) apply {
                    private _p = markerPos _x;
                    createHashMapFromArray [
                        ["name", _x], ["type", markerType _x], ["text", markerText _x],
                        ["x", _p select 0], ["y", _p select 1]
                    ]
                }]
            ]
        };
        case "create": {
            private _items = (_args getOrDefault ["items", []]) apply { createHashMapFromArray _x };
            // Every item is checked before anything is made.
            {
                private _n = _forEachIndex + 1;
                private _kind = _x getOrDefault ["kind", "object"];
                private _class = _x getOrDefault ["class", ""];
                if (_kind isEqualTo "object" && {!isClass (configFile >> "CfgVehicles" >> _class)}) then {
                    throw format ["item %1: %2 isn't a class this game has loaded", _n, _class];
                };
                if (_kind isEqualTo "waypoint" && {!("group_id" in _x)}) then {
                    throw format ["item %1: a waypoint needs group_id, the Eden id of its group", _n];
                };
                if (_kind isEqualTo "marker" && {_class != ""} && {!isClass (configFile >> "CfgMarkers" >> _class)}) then {
                    throw format ["item %1: %2 isn't a marker type", _n, _class];
                };
            } forEach _items;

            private _made = [];
            private _groups = createHashMap;
            collect3DENHistory {
                {
                    private _kind = _x getOrDefault ["kind", "object"];
                    private _class = _x getOrDefault ["class", ""];
                    private _label = _x getOrDefault ["group", ""];
                    private _pos = [_x, [0, 0, 0]] call _position;
                    private _entity = switch (_kind) do {
                        case "marker": { create3DENEntity ["Marker", [_class, "mil_dot"] select (_class isEqualTo ""), _pos] };
                        case "trigger": { create3DENEntity ["Trigger", "EmptyDetector", _pos] };
                        case "waypoint": {
                            private _group = [_x getOrDefault ["group_id", -1]] call _lookup;
                            _group create3DENEntity ["Waypoint", [_class, "Move"] select (_class isEqualTo ""), _pos]
                        };
                        default {
                            if (_label in _groups) then {
                                (_groups get _label) create3DENEntity ["Object", _class, _pos]
                            } else {
                                create3DENEntity ["Object", _class, _pos, !(_x getOrDefault ["crew", false])]
                            }
                        };
                    };
                    if (_label != "" && {!(_label in _groups)} && {_entity isEqualType objNull} &&
                        {_entity isKindOf "CAManBase"}) then {
                        _groups set [_label, group _entity];
                    };
                    private _dir = _x getOrDefault ["dir", -1];
                    if (_dir >= 0 && {_kind != "marker"}) then { _entity set3DENAttribute ["rotation", [0, 0, _dir]] };
                    { _entity set3DENAttribute [_x select 0, _x select 1] } forEach (_x getOrDefault ["attributes", []]);
                    _made pushBack _entity;
                } forEach _items;
            };
            set3DENSelected (_made select { _x isEqualType objNull });
            createHashMapFromArray [
                ["ids", _made apply { if (_x isEqualType "") then { _x } else { get3DENEntityID _x } }]
            ]
        };
        case "edit": {
            private _items = (_args getOrDefault ["items", []]) apply { createHashMapFromArray _x };
            // Every id is looked up before anything changes.
            private _entities = _items apply { [_x getOrDefault ["id", -1]] call _lookup };
            private _delete = [];
            private _changed = 0;
            collect3DENHistory {
                {
                    private _entity = _entities select _forEachIndex;
                    if (_x getOrDefault ["delete", false]) then {
                        _delete pushBack _entity;
                    } else {
                        if ("x" in _x || {"y" in _x} || {"height" in _x}) then {
                            private _current = [_entity, "position", [0, 0, 0]] call _attr;
                            _entity set3DENAttribute ["position", [_x, _current] call _position];
                        };
                        if ("dir" in _x) then {
                            private _rot = [_entity, "rotation", [0, 0, 0]] call _attr;
                            _entity set3DENAttribute ["rotation", [_rot select 0, _rot select 1, _x get "dir"]];
                        };
                        { _entity set3DENAttribute [_x select 0, _x select 1] } forEach (_x getOrDefault ["attributes", []]);
                        _changed = _changed + 1;
                    };
                } forEach _items;
                if (count _delete > 0) then { delete3DENEntities _delete };
            };
            createHashMapFromArray [["changed", _changed], ["deleted", count _delete]]
        };
        case "get": {
            private _entity = [_args getOrDefault ["id", -1]] call _lookup;
            private _out = [_entity] call _record;
            private _values = createHashMap;
            { _values set [_x, [_entity, _x, ""] call _attr] } forEach (_args getOrDefault ["attributes", []]);
            _out set ["attributes", _values];
            _out
        };
        case "select": {
            private _entities = (_args getOrDefault ["ids", []]) apply { [_x] call _lookup };
            set3DENSelected _entities;
            createHashMapFromArray [["selected", count _entities]]
        };
        case "look": {
            move3DENCamera [[_args getOrDefault ["x", 0], _args getOrDefault ["y", 0], 0], true];
            createHashMapFromArray [["ok", true]]
        };
        case "save": {
            private _saved = missionName != "";
            do3DENAction "MissionSave";
            createHashMapFromArray [["saved", _saved], ["mission", missionName]]
        };
        default {
            throw format ["the editor doesn't know the command %1; update the Tavro launcher", _command];
        };
    };
    _answer set ["ok", true];
    _answer set ["data", _data];
} catch {
    _answer set ["ok", false];
    _answer set ["error", (if (_exception isEqualType "") then { _exception } else { str _exception })];
};

"tavro_eden" callExtension ["result", [_id, [_answer] call _json]];
