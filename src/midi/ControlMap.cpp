#include "midi/DawControl.h"

// Placeholder until the control map lands: every row empty.
ControlMapTable buildControlMapTable() { return {}; }
