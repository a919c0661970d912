// The one exported building block.
#include "blocks.h"
#include "quenfold.h"

double digamma(double *x) { return quenfold::numeric_digamma(*x); }
