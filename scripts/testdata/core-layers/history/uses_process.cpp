// A higher folder may use a lower one.
#include "SkeldrinCore/process/context.h"
