// Placeholder until the option parser lands.
#include "flags.h"
