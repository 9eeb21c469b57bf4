// A lower folder that uses a higher one: the layers check refuses it.
#include "SkeldrinCore/history/store.h"
