/*
 * Gamma-function helpers for the model routines; digam is built on two lgam calls.
 */
#include <cmath>

#include "literal.h"

namespace literal {

double lgam(double x) {
  int sign;
  return lgamma_r(x, &sign);
}

double digam(double x) {
  double a = lgam(x + 1e-6);
  double b = lgam(x - 1e-6);
  return (a - b) / 2e-6;
}

}  // namespace literal
