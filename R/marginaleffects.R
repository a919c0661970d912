# The methods through which marginaleffects reads and perturbs a model
# (get_coef, set_coef, get_vcov, get_predict).  marginaleffects is not among
# the packages the package declares, so they are registered when it is
# loaded, from .onLoad: its delta method moves the coefficients with
# set_coef() and differentiates get_predict() numerically, theta held.

# The estimated coefficients with coef()'s names (aliased ones left out).
get_coef.quenfold <- function(model, ...) {
  cf <- coef(model)
  cf[!is.na(cf)]
}

# The fit with coefficients replaced, by coef()'s names: predictions of the
# result are those of the model at the new coefficients.
set_coef.quenfold <- function(model, coefs, ...) {
  if (!is.numeric(coefs) || is.null(names(coefs)))
    stop("set_coef(): coefs must be a named numeric vector with coef()'s names", call. = FALSE)
  for (part in c("count", "zero")) {
    cf <- model$coefficients[[part]]
    if (!length(cf)) next
    key <- paste(part, names(cf), sep = "_")
    given <- key %in% names(coefs)
    cf[given] <- coefs[key[given]]
    model$coefficients[[part]] <- cf
  }
  unknown <- setdiff(names(coefs), names(get_coef.quenfold(model)))
  if (length(unknown))
    stop("set_coef(): no coefficient named ", paste(sQuote(unknown), collapse = ", "),
         call. = FALSE)
  model
}

# The covariance of the estimated coefficients, or the matrix given.
get_vcov.quenfold <- function(model, vcov = NULL, ...) {
  if (is.matrix(vcov)) return(vcov)
  if (is.function(vcov)) return(vcov(model))
  if (!is.null(vcov) && !isTRUE(vcov))
    stop("get_vcov(): vcov must be NULL, TRUE, a matrix or a function of the fit",
         call. = FALSE)
  stats::vcov(model, complete = FALSE)
}

# One prediction per row of newdata, of predict()'s `type`.
get_predict.quenfold <- function(model, newdata = insight::get_data(model),
                                 type = "response", ...) {
  args <- list(model, newdata = newdata, type = type)
  if (is_mixed_fit(model)) args$re.form <- NA
  p <- do.call(stats::predict, args)
  data.frame(rowid = seq_len(NROW(p)), estimate = unname(as.vector(p)))
}

.onLoad <- function(libname, pkgname) {
  register <- function(...) {
    for (generic in c("get_coef", "set_coef", "get_vcov", "get_predict"))
      registerS3method(generic, "quenfold", get(paste0(generic, ".quenfold"), mode = "function"),
                       envir = asNamespace("marginaleffects"))
  }
  if (isNamespaceLoaded("marginaleffects")) register()
  setHook(packageEvent("marginaleffects", "onLoad"), register)
  invisible()
}
