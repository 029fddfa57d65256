-- Drives Ardour 7's headless Lua host (ardour7-lua) for tests/integration/ardour_matrix.sh.
--   make    DIR NAME RATE TYPE ID SECONDS [CONTROL=VALUE]...
--     a new session at RATE with one MIDI track holding the plug-in, a MIDI region of SECONDS
--     with the chord 60/64/67 and the low key 40 held from its start, each CONTROL (a label
--     or a parameter id) set to VALUE;
--     saved.
--   reopen  DIR NAME
--     loads the saved session and saves it again, so the plug-in's state goes through the
--     host's restore and save once more.
-- Prints "shown|PHASE|LABEL|ID|VALUE" for every control the host offers for the plug-in (its
-- generic controls and automation lanes): at "default" (freshly inserted), "set" (after the
-- settings) and "reopened" (after the load), then "done" when everything went through.
AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:start (false)

local mode, dir, name = arg[1], arg[2], arg[3]

local function organ ()
    for t in Session:get_tracks ():iter () do
        local proc = t:nth_plugin (0)
        if not proc:isnil () then return proc end
    end
    return nil
end

-- Every automatable control of the plug-in: LV2 control ports, LV2 patch parameters
-- ("properties" to Ardour, named "property-URI") and VST3 parameters alike, by the label the
-- host shows and, for properties, by the parameter id that ends the URI.
local function controls (proc)
    local auto = proc:to_automatable ()
    local byKey, labels = {}, {}
    for param in auto:all_automatable_params ():iter () do
        local c = auto:automation_control (param, false)
        if not c:isnil () then
            local label = c:desc ().label
            local id = string.match (c:name (), "^property%-.*:([^:/]+)$") or ""
            labels[#labels + 1] = { label = label, id = id, control = c }
            byKey[label] = c
            if id ~= "" then byKey[id] = c end
        end
    end
    table.sort (labels, function (a, b) return a.label < b.label end)
    return byKey, labels
end

-- Values set through the host's controls reach the plug-in, and values the plug-in reports
-- reach the controls, only in its process cycles: let some pass (at most 5 s).
local function settle ()
    assert (ARDOUR.LuaAPI.wait_for_process_callback (16, 5000), "the engine runs no process cycles")
end

local function show (phase, proc)
    settle ()
    local _, labels = controls (proc)
    for _, e in ipairs (labels) do
        print (string.format ("shown|%s|%s|%s|%.6f", phase, e.label, e.id, e.control:get_value ()))
    end
    print (string.format ("controls|%s|%d", phase, #labels))
end

if mode == "make" then
    local rate, ptype, id, seconds = tonumber (arg[4]), arg[5], arg[6], tonumber (arg[7])
    assert (create_session (dir, name, rate), "cannot create the session")
    local info = ARDOUR.LuaAPI.new_plugin_info (id, ARDOUR.PluginType[ptype])
    assert (not info:isnil (), "the " .. ptype .. " plug-in " .. id .. " was not found")
    local tracks = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
        ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), false, info, nil, nil, 1, "Organ",
        ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
    assert (tracks:size () == 1, "one track")
    local track = tracks:front ()
    local proc = track:nth_plugin (0)
    assert (not proc:isnil (), "the plug-in is on the track")
    show ("default", proc)

    local byName = controls (proc)
    for i = 8, #arg do
        local control, value = string.match (arg[i], "^(.*)=([^=]*)$")
        local c = byName[control]
        assert (c ~= nil, "the host offers no control labelled or with the id " .. tostring (control))
        c:set_value (tonumber (value), PBD.GroupControlDisposition.NoGroup)
    end
    show ("set", proc)

    -- An empty bounce gives a MIDI region to fill with notes.
    local frames = math.floor (seconds * rate)
    local region = track:bounce_range (0, frames, ARDOUR.InterThreadInfo (), ARDOUR.LuaAPI.nil_proc (),
        false, "chord", false)
    assert (not region:isnil (), "a MIDI region")
    local model = region:to_midiregion ():midi_source (0):model ()
    local cmd = model:new_note_diff_command ("chord")
    -- Held for 8 beats (4 s at the session's 120 beats a minute).
    for _, key in ipairs ({ 40, 60, 64, 67 }) do
        cmd:add (ARDOUR.LuaAPI.new_noteptr (0, Temporal.Beats (0, 0), Temporal.Beats (8, 0), key, 100))
    end
    model:apply_command (Session, cmd)
    track:playlist ():add_region (region, Temporal.timepos_t (0), 1, false)
elseif mode == "reopen" then
    assert (load_session (dir, name), "cannot load the session")
    local proc = organ ()
    assert (proc ~= nil, "the reopened session holds the plug-in")
    show ("reopened", proc)
else
    error ("mode make or reopen")
end

assert (Session:save_state ("", false, false, false, false, false) == 0, "cannot save the session")
print ("done")
