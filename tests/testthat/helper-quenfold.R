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

# bioChemists with the article counts also binned as a survey records them
# (0, 1-2, 3-5, 6-10, 11-20: columns lower and upper) and case weights w
# with zeros among them.
binned_biochemists <- function() {
  data("bioChemists", package = "pscl", envir = environment())
  bins <- findInterval(bioChemists$art, c(0, 1, 3, 6, 11))
  bioChemists$lower <- c(0, 1, 3, 6, 11)[bins]
  bioChemists$upper <- c(0, 2, 5, 10, 20)[bins]
  bioChemists$w <- rep_len(c(1, 2, 0, 3), nrow(bioChemists))
  bioChemists
}
