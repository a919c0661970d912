# Calls through .C by name, with the types the registration asks for.
# `a` and `b` are y and exposure for complete data, lower and upper for
# interval data.  NAOK = TRUE lets NaN and infinite values through.

qf7 <- function(name, par, a, b, X, len) {
  X <- as.matrix(X)
  .C(name, as.double(par), as.double(a), as.double(b), as.double(X),
     as.integer(nrow(X)), as.integer(ncol(X)), result = double(len),
     NAOK = TRUE, PACKAGE = "quenfold")$result
}

qf10 <- function(name, par, a, b, X, Z, len) {
  X <- as.matrix(X)
  Z <- as.matrix(Z)
  .C(name, as.double(par), as.double(a), as.double(b), as.double(X),
     as.integer(nrow(X)), as.integer(ncol(X)), as.double(Z), 0L,
     as.integer(ncol(Z)), result = double(len),
     NAOK = TRUE, PACKAGE = "quenfold")$result
}
