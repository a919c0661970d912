// filled in by the family routines
#include "blocks.h"
#include "quenfold.h"
