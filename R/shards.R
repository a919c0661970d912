# Data that stay on the workers: a data set read in shards by the workers
# of a cluster, and fits whose likelihood is summed shard by shard.
#
# quenfold.shards(cl, files, read) deals the shards to the workers in runs
# of consecutive shards (of S shards and W workers, worker w holds shards
# floor((w - 1) S / W) + 1 to floor(w S / W)); each worker reads its own
# with read(files[[j]]) and keeps the data frames.  The master keeps the
# shards' columns, the factor levels that each shard holds and a few rows
# of each (the prototype below), never the data.
#
# quenfold(formula, data = shards) then agrees the model with the workers:
#   1. the model frame's terms are made on the master from the prototype;
#      data-dependent variables are either made from sums over all shards
#      (scale(), whose centre and scale are the mean and the standard
#      deviation over every row) or refused: a basis such as poly()'s or a
#      variable whose values depend on the other rows (x - mean(x)) would be
#      formed from each shard alone;
#   2. each worker makes its shards' model frames with the factor levels of
#      all shards and says which levels the frames hold; the levels that no
#      frame holds are dropped, as one model frame of all rows drops them;
#   3. each worker makes its shards' model matrices, response, weights and
#      offsets, checks their rows and keeps an evaluator of the engine per
#      shard (local_evaluator()); the master checks what concerns all rows
#      (zeros for a zero part, the ranks of the model matrices, from the
#      shards' summed cross-products);
#   4. an evenly spaced sample of the rows of every shard (all rows of small
#      data) comes to the master for the starting values and the pilot fit;
#   5. engine_fit() runs on the master with an evaluator whose every
#      evaluation is one exchange with the workers: the parameters go out,
#      each shard's sums of value, gradient and Hessian come back, and the
#      master adds them in shard order.
# Each shard's sums are formed by the engine over its own rows in fixed
# blocks whatever the worker and its threads, and the master adds them in
# the order of the shards, so that the fit is the same to the last bit on
# any number of workers; against the fit of one process on all rows it
# differs by the order of summation alone.  The starting values see the
# rows that the one-process fit's starts and pilot see (of data of at
# most pilot_rows rows, every row), so that the fit takes the one-process
# fit's steps, up to 5e7 rows.
#
# The fitted object is a quenfold fit without the per-observation parts:
# fitted(), residuals() and predict() without newdata are computed by the
# workers from their shards and gathered in shard order.
#
# Random intercepts, one per part of one grouping factor, are fitted when
# the rows of each group lie in one shard (checked: shards_groups()): the
# marginal likelihood is then a sum over the shards of the integrals of
# their groups, which each worker forms with mixed_objective() on its
# shards' rows, and mixed_fit() runs on the master with mixed data that
# hold no rows (shards_mixed_fit()).

quenfold.shards <- function(cl, files, read = readRDS, threads = 1L) {
  check_cluster(cl)
  if (!(is.character(files) || is.numeric(files)) || length(files) == 0L || anyNA(files))
    stop("`files` must be a character vector of files (or a vector of shard numbers) that ",
         "`read` reads, one shard each", call. = FALSE)
  if (!is.function(read))
    stop("`read` must be a function of one file (or shard number) that returns a data frame, ",
         "such as readRDS or read.csv", call. = FALSE)
  if (!is.numeric(threads) || length(threads) != 1L || !is.finite(threads) || threads < 1 ||
      threads != round(threads))
    stop("`threads` (the engine's threads on each worker) must be a whole number of at least 1",
         call. = FALSE)
  S <- length(files)
  W <- length(cl)
  owner <- shard_owners(S, W)
  busy <- sort(unique(owner))
  labels <- sprintf("shard %d (%s)", seq_len(S),
                    if (is.character(files)) sQuote(files, FALSE) else paste("number", files))
  state <- cluster_state(cl)
  made <- FALSE
  on.exit(if (!made) tryCatch(release(cl, state), error = function(e) NULL,
                              interrupt = function(e) NULL))
  start_workers(cl, state, busy)
  for (i in busy)
    state$labels[i] <- paste0(state$labels[i], ", holding ", shard_list(which(owner == i), labels))
  state$holding[busy] <- TRUE
  got <- exchange(cl, state, busy, cluster_worker, function(i)
    list("shards", task = "read", read = read, entries = as.list(files[owner == i]),
         labels = labels[owner == i]))
  if (length(got$faults) > 0) shards_fault(state, "cannot read the shards", got$faults)
  info <- unlist(got$values, recursive = FALSE)

  # The same columns of the same kinds in every shard.
  first <- info[[1L]]
  for (j in seq_along(info)[-1L]) {
    this <- info[[j]]
    missing <- setdiff(first$names, this$names)
    extra <- setdiff(this$names, first$names)
    if (length(missing) || length(extra))
      stop(sprintf("the shards have different columns: %s %s%s than %s", labels[j],
                   if (length(missing)) paste("lacks", paste(sQuote(missing, FALSE),
                                                             collapse = ", ")) else "",
                   if (length(extra)) paste0(if (length(missing)) " and " else "", "has ",
                                             paste(sQuote(extra, FALSE), collapse = ", "),
                                             " more") else "",
                   labels[1L]), call. = FALSE)
    kind <- this$kinds[first$names]
    differ <- which(column_kind(kind) != column_kind(first$kinds))
    if (length(differ))
      stop(sprintf("the shards' columns differ in kind: column %s is %s in %s and %s in %s",
                   sQuote(first$names[differ[1L]], FALSE), kind[differ[1L]], labels[j],
                   first$kinds[differ[1L]], labels[1L]), call. = FALSE)
  }

  # The factor levels of all shards, as rbind() of the shards would give
  # them (the first shard's levels, then each new level in the order of the
  # shards); characters become factors with their sorted values, as a model
  # frame makes them.
  levels <- list()
  for (name in first$names) {
    kinds <- vapply(info, function(s) s$kinds[[name]], "")
    if (column_kind(kinds[1L]) != "categorical") next
    # the levels of the shards that hold a factor, then the other values
    # in their order
    factors <- kinds == "factor"
    known <- unique(unlist(lapply(info[factors], function(s) s$levels[[name]]), use.names = FALSE))
    others <- setdiff(unlist(lapply(info[!factors], function(s) s$levels[[name]]),
                             use.names = FALSE), known)
    levels[[name]] <- c(known, sort(others))
  }
  proto <- do.call(rbind, lapply(info, function(s) relevel_columns(s$head, levels)))
  rownames(proto) <- NULL
  made <- TRUE
  state$failed <- NULL
  structure(list(cluster = cl, state = state, files = files, labels = labels, owner = owner,
                 rows = vapply(info, `[[`, 0, "rows"), columns = first$names,
                 kinds = first$kinds, levels = levels, proto = proto,
                 threads = as.integer(threads)),
            class = "quenfold_shards")
}

# The kinds of columns that rbind() puts together: numbers of either
# storage, factors with characters.
column_kind <- function(kind) {
  kind <- unname(kind)
  kind[kind == "integer"] <- "numeric"
  kind[kind == "character"] <- "categorical"
  kind[kind == "factor"] <- "categorical"
  kind
}

# The worker of each of S shards on W workers: runs of consecutive shards.
shard_owners <- function(S, W) {
  ends <- floor(seq_len(W) * S / W)
  findInterval(seq_len(S) - 1, ends) + 1L
}

shard_list <- function(j, labels) {
  if (length(j) == 1L) labels[j]
  else paste0("shards ", paste(j, collapse = ", "), " (",
              paste(sub("^shard [0-9]+ \\((.*)\\)$", "\\1", labels[j]), collapse = ", "), ")")
}

print.quenfold_shards <- function(x, ...) {
  cat(sprintf("%d shards of %.0f rows in all, on %d workers (%d engine thread%s each)\n",
              length(x$labels), sum(x$rows), length(unique(x$owner)), x$threads,
              if (x$threads == 1L) "" else "s"))
  cat("columns:", paste(x$columns, collapse = ", "), "\n")
  if (!is.null(x$state$failed)) cat("unusable:", x$state$failed, "\n")
  if (x$state$closed) cat("closed: the workers hold nothing of it\n")
  invisible(x)
}

# Lets the workers drop the shards.
close.quenfold_shards <- function(con, ...) {
  state <- con$state
  if (!state$closed) {
    state$closed <- TRUE
    faults <- release(con$cluster, state)
    if (length(faults))
      warning("the shards could not be removed from every worker: ",
              paste(faults, collapse = "; "), call. = FALSE)
  }
  invisible(NULL)
}

# A fault of an exchange with the shards' workers.  A connection that
# failed (a worker that died) leaves the shards unusable; an R error on a
# worker leaves them as they were.
shards_fault <- function(state, what, faults) {
  msg <- paste0(what, ": ", paste(faults, collapse = "; "), ".")
  if (state$broken) {
    dead <- c(state$dead, state$stopped)
    msg <- paste0(msg, " The shard files are untouched; stop the live workers",
                  if (length(dead)) paste0(" with parallel::stopCluster(cl[-",
                                           if (length(dead) == 1L) dead
                                           else paste0("c(", paste(dead, collapse = ", "), ")"),
                                           "])"),
                  ", make a new cluster and read the shards again with quenfold.shards().")
    state$failed <- msg
  }
  cluster_stop(msg)
}

# One exchange with every worker that holds shards: task = the worker's
# operation; the reply is one list per worker, each with one entry per
# shard, unlisted here into one entry per shard in shard order.
shards_ask <- function(sh, task, args = NULL, per_worker = NULL, failure) {
  state <- sh$state
  if (!is.null(state$failed)) cluster_stop(state$failed)
  if (state$closed) cluster_stop("these shards have been closed: read them again with ",
                                 "quenfold.shards()")
  busy <- sort(unique(sh$owner))
  got <- exchange(sh$cluster, state, busy, cluster_worker, function(i)
    c(list("shards", task = task), args, if (!is.null(per_worker)) per_worker(i)))
  if (length(got$faults) > 0) shards_fault(state, failure, got$faults)
  unlist(got$values, recursive = FALSE)
}

# Data frame columns as the model sees them: factors and characters with
# the levels of all shards.  A value outside them is an error that names it.
relevel_columns <- function(df, levels, label = NULL, strict = TRUE) {
  for (name in intersect(names(levels), names(df))) {
    x <- df[[name]]
    contrasts <- attr(x, "contrasts")
    f <- factor(as.character(x), levels = levels[[name]])
    unseen <- !is.na(x) & is.na(f)
    if (strict && any(unseen))
      stop(sprintf("%scolumn %s has a level %s (row %d) that the shards did not hold when they ",
                   if (is.null(label)) "" else paste0(label, ": "), sQuote(name, FALSE),
                   sQuote(as.character(x[which(unseen)[1L]]), FALSE), which(unseen)[1L]),
           "were read: read them again with quenfold.shards()", call. = FALSE)
    if (!is.null(contrasts)) attr(f, "contrasts") <- contrasts
    df[[name]] <- f
  }
  df
}


## -- The fit -------------------------------------------------------------------

# quenfold(formula, data = shards, ...): `call` is quenfold()'s match.call().
shards_quenfold <- function(call, env, formula, sh, dist, zero, link, theta, control,
                            na.action, cluster, x, nAGQ = NULL, dispersion = NULL) {
  t_start <- now()
  if (!is.null(cluster))
    stop("the shards are fitted on the cluster that holds them: leave out `cluster`",
         call. = FALSE)
  if (isTRUE(x))
    stop("x = TRUE: the model matrices of a fit on shards stay on the workers", call. = FALSE)
  random <- if (has_random_terms(formula)) mixed_formula(formula)
  if (is.null(random) && !is.null(nAGQ))
    stop("nAGQ sets the quadrature of random intercepts, and the formula has none",
         call. = FALSE)
  if (!is.null(random)) {
    # Each group's integral is formed by the worker that holds the group's
    # shard: one random intercept per part, of one grouping factor.  The
    # general structures' joint approximation couples the groups of
    # crossed factors, which no shard holds whole.
    if (!is.null(random$general))
      stop(sprintf(paste0("%s: on shards the random terms are one random intercept (1 | g) ",
                          "per part, of one grouping factor; fit these random terms in one R ",
                          "process"),
                   paste(unique(vapply(random$general, `[[`, "", "text")), collapse = " + ")),
           call. = FALSE)
    if (!is.null(dispersion))
      stop("a dispersion formula with random terms is not fitted on shards: fit the model in ",
           "one R process", call. = FALSE)
    if (control$method != "newton")
      stop(sprintf(paste0("models with random effects have their own optimiser: method = ",
                          "\"%s\" is not available for them"), control$method), call. = FALSE)
    nAGQ <- check_nAGQ(if (is.null(nAGQ)) 1L else nAGQ)
  }
  if (!is.null(control$start))
    check_start_list(control$start)
  parts <- if (is.null(random)) formula_parts(formula) else random$parts
  two_parts <- length(parts$rhs) == 2L
  if (is.null(zero)) zero <- if (two_parts) "inflation" else "none"
  zero <- match_choice(zero, qf_zeros, "zero")
  if (two_parts && !zero %in% c("inflation", "hurdle"))
    stop(sprintf(paste0("the formula has a zero part after `|`, but zero = \"%s\" has none: ",
                        "use a one-part formula, or zero = \"inflation\" or \"hurdle\""), zero),
         call. = FALSE)
  family <- qf_family(dist, zero, link, theta)
  check_link_use(family, !identical(link, "logit"))
  if (!is.null(random$random$zero) && !family$zero_part)
    stop("a random term in the zero part needs a model with a zero part", call. = FALSE)
  na.action <- if (is.null(na.action)) getOption("na.action", "na.omit") else na.action
  if (is.character(na.action)) na.action <- get(na.action, mode = "function")
  if (!is.function(na.action)) stop("na.action must be a function or its name", call. = FALSE)

  ## -- 1: the terms, from the prototype ---------------------------------------
  proto <- sh$proto
  mtW <- dispersion_terms(dispersion, family, proto)
  pt <- formula_terms(if (is.null(random)) formula else random$fixed, parts, proto)
  if (!is.null(mtW)) pt$frame <- frame_with_dispersion(pt$frame, dispersion)
  # (with random terms the shards' frames hold the grouping factor's
  # variables too, as in one process)
  frame <- if (is.null(random)) pt$frame else random_frame(pt$frame, parts, random)
  extras <- as.list(call)[intersect(c("subset", "weights", "offset"), names(call))]
  frame_call <- function(terms, data)
    as.call(c(list(quote(stats::model.frame), formula = terms, data = data,
                   na.action = quote(stats::na.pass), drop.unused.levels = FALSE),
              extras[setdiff(names(extras), "subset")]))
  mf0 <- tryCatch(eval(frame_call(frame, proto), env), error = function(e)
    stop("cannot make the model frame of the shards' first rows: ", conditionMessage(e),
         " (the variables of the formula, the weights and the offset must be columns of the ",
         "shards, or expressions of them)", call. = FALSE))
  mt <- attr(mf0, "terms")
  vars <- as.list(attr(mt, "variables"))[-1L]
  pv <- as.list(attr(mt, "predvars"))[-1L]
  scaled <- integer(0)
  for (i in seq_along(vars)) {
    if (identical(vars[[i]], pv[[i]])) next
    v <- vars[[i]]
    if (is.call(v) && identical(v[[1L]], as.name("scale")) && length(v) == 2L) {
      scaled <- c(scaled, i)
    } else {
      stop(sprintf(paste0("%s forms its values from all rows of the data (its basis or centres ",
                          "are fitted), which the shards cannot agree on: compute the ",
                          "column in the shards, or use a form with fixed values (such as ",
                          "poly(x, 2, raw = TRUE), or ns(x, knots = , Boundary.knots = ))"),
                   deparse1(v)), call. = FALSE)
    }
  }
  # The centres and scales of scale(): the mean over every row where the
  # variable is known, then the root of the sum of squares about it over
  # n - 1, as scale() forms them over one data set.
  if (length(scaled)) {
    inside <- lapply(vars[scaled], `[[`, 2L)
    first <- shards_ask(sh, "moments", list(exprs = inside, centre = NULL),
                        failure = "cannot form the terms of the model")
    n_known <- Reduce(`+`, lapply(first, `[[`, "n"))
    centre <- Reduce(`+`, lapply(first, `[[`, "sum")) / n_known
    second <- shards_ask(sh, "moments", list(exprs = inside, centre = centre),
                         failure = "cannot form the terms of the model")
    spread <- sqrt(Reduce(`+`, lapply(second, `[[`, "sum")) / pmax(1, n_known - 1))
    for (m in seq_along(scaled))
      pv[[scaled[m]]] <- call("scale", inside[[m]], center = centre[m], scale = spread[m])
    attr(mt, "predvars") <- as.call(c(quote(list), pv))
  }
  # A variable whose value in a row depends on the other rows is refused:
  # made from two halves of the prototype, it would differ from the one
  # made from all of it.
  if (nrow(proto) >= 2L) {
    whole <- eval(frame_call(mt, proto), env)
    half <- seq_len(nrow(proto) %/% 2L)
    a <- eval(frame_call(mt, proto[half, , drop = FALSE]), env)
    b <- eval(frame_call(mt, proto[-half, , drop = FALSE]), env)
    for (name in names(whole)) {
      pieces <- rbind(as.matrix(a[[name]]), as.matrix(b[[name]]))
      if (!identical(unname(as.vector(pieces)), unname(as.vector(as.matrix(whole[[name]])))))
        stop(sprintf(paste0("the values of %s in a row depend on the other rows of the data, ",
                            "so each shard would form them differently: compute the column in ",
                            "the shards, or write it with fixed values"), name), call. = FALSE)
    }
  }
  mtZ <- if (family$zero_part)
    terms(update(if (two_parts) pt$zero else pt$count, if (two_parts) ~ . else NULL ~ .),
          data = proto)
  same_xz <- family$zero_part && (!two_parts || identical(mtZ, pt$count))
  # What the workers need of the model, without the environments of the
  # formula (which would travel with it): the variables are the shards'
  # columns and the functions those of the workers' R.
  bare <- function(tt) {
    if (is.null(tt)) return(NULL)
    environment(tt) <- globalenv()
    tt
  }
  mtX <- with_predvars(pt$count, mt)
  if (!is.null(mtZ)) mtZ <- with_predvars(mtZ, mt)
  if (!is.null(mtW)) mtW <- with_predvars(mtW, mt)
  agreed <- list(frame = bare(mt), count = bare(delete.response(mtX)),
                 zero = bare(if (!is.null(mtZ)) delete.response(mtZ)),
                 dispersion = bare(mtW), same_xz = same_xz,
                 zero_part = family$zero_part, subset = extras$subset,
                 extras = extras[setdiff(names(extras), "subset")], na.action = na.action,
                 raw_levels = sh$levels, frame_levels = NULL,
                 gexpr = if (!is.null(random)) random$gexpr)

  ## -- 2: the factor levels of the frames ----------------------------------------
  seen <- shards_ask(sh, "levels", list(agreed = agreed), failure = "cannot make the model frames")
  frame_levels <- list()
  for (name in unique(unlist(lapply(seen, names)))) {
    each <- lapply(seen, `[[`, name)
    full <- lapply(each, `[[`, "levels")
    present <- unique(unlist(lapply(each, function(s) s$levels[s$counts > 0]),
                             use.names = FALSE))
    order_of <- if (all(vapply(full, identical, NA, full[[1L]]))) full[[1L]]
                else {
                  all <- unique(unlist(full, use.names = FALSE))
                  num <- suppressWarnings(as.numeric(all))
                  if (!anyNA(num)) all[order(num)] else sort(all)
                }
    frame_levels[[name]] <- order_of[order_of %in% present]
  }
  agreed$frame_levels <- frame_levels

  # The columns and contrasts that every shard's model matrices must have:
  # those of the prototype's frame with these levels.
  mf_proto <- eval(frame_call(mt, relevel_columns(proto, sh$levels)), env)
  # (its rows of levels that no frame holds, left out of the fit by its
  # subset, become NA)
  mf_proto <- relevel_columns(mf_proto, frame_levels, strict = FALSE)
  X0 <- model.matrix(agreed$count, mf_proto)
  Z0 <- if (family$zero_part) { if (same_xz) X0 else model.matrix(agreed$zero, mf_proto) }
  W0 <- if (!is.null(mtW)) model.matrix(agreed$dispersion, mf_proto)
  agreed$contrasts <- list(count = attr(X0, "contrasts"),
                         zero = if (family$zero_part) attr(Z0, "contrasts"),
                         dispersion = attr(W0, "contrasts"))
  agreed$columns <- list(count = colnames(X0), zero = colnames(Z0), dispersion = colnames(W0))
  agreed$family <- family_arguments(family)

  ## -- 3: each shard's model data, and the checks over all ----------------------------
  t_frame <- now()
  stats <- shards_ask(sh, "setup", list(agreed = agreed, threads = sh$threads),
                      failure = "cannot make the model data on the workers")
  built <- TRUE
  on.exit(if (built) tryCatch(shards_ask(sh, "drop", failure = "cannot drop the fit"),
                              error = function(e) NULL), add = TRUE)
  tally <- function(name) Reduce(`+`, lapply(stats, `[[`, name))
  n_all <- tally("n")
  n_pos <- tally("npos")
  if (n_pos == 0)
    stop("no observations to fit (after subset, missing values and zero weights)", call. = FALSE)
  has_zero <- tally("zeros") > 0
  all_zero <- tally("positive") == 0
  if (family$zero == "inflation" && !has_zero)
    stop("the response has no zeros: the zero part of a zero-inflated model cannot be ",
         "identified", call. = FALSE)
  if (family$zero == "hurdle" && !has_zero)
    stop("the response has no zeros: the zero part of a hurdle model (zero against positive ",
         "counts) cannot be identified", call. = FALSE)
  if (family$zero == "truncated" && tally("exact_zeros") > 0) {
    j <- which(vapply(stats, `[[`, 0, "exact_zeros") > 0)[1L]
    stop(sprintf(paste0("zeros in the response of a zero-truncated model (%s), which gives a ",
                        "count of 0 no probability: use zero = \"none\" or \"hurdle\", or drop ",
                        "the zeros"), sh$labels[j]), call. = FALSE)
  }
  if (all_zero) stop("every count is zero: the count model cannot be identified", call. = FALSE)
  groups <- if (!is.null(random)) shards_groups(sh, stats, deparse1(random$gexpr))
  # Columns that are linear combinations of others are left out, the same
  # ones as a fit in one process leaves out (aliased.R); the workers drop
  # them from their shards' model matrices.
  rank <- list(count = shards_rank(sh, tally("gram_x"), "count"),
               zero = if (family$zero_part && !same_xz) shards_rank(sh, tally("gram_z"), "zero"))
  if (family$zero_part && same_xz) rank$zero <- rank$count
  if (!is.null(random)) {
    # (fits with random effects need model matrices of full rank, as in
    # one process)
    for (part in c("count", "zero")) {
      q <- rank[[part]]
      if (is.null(q)) next
      cols <- agreed$columns[[part]]
      aliased <- cols[q$pivot[seq.int(q$rank + 1L, length(cols))]]
      stop(sprintf("the %s model matrix is rank-deficient: column%s %s %s a linear combination ",
                   part, if (length(aliased) > 1L) "s" else "",
                   paste0("\"", aliased, "\"", collapse = ", "),
                   if (length(aliased) > 1L) "are each" else "is"),
           "of the others; remove ", if (length(aliased) > 1L) "them" else "it",
           " from the formula", call. = FALSE)
    }
  }
  # (a dispersion formula's columns must be independent, as in one process)
  if (!is.null(mtW) && !is.null(shards_rank(sh, tally("gram_w"), "dispersion")))
    stop("the dispersion formula's model matrix is rank deficient", call. = FALSE)
  columns_of <- function(cols) matrix(0, 0L, length(cols), dimnames = list(NULL, cols))
  X_all <- columns_of(agreed$columns$count)
  design <- drop_aliased(X_all, if (family$zero_part) { if (same_xz) X_all
                                                        else columns_of(agreed$columns$zero) },
                         rank, control$start)
  if (!is.null(control$start)) control$start <- design$start
  fitted_columns <- list(count = colnames(design$X), zero = colnames(design$Z))
  if (!is.null(design$null_space))
    shards_ask(sh, "aliased", list(aliased = design$aliased),
               failure = "cannot leave out the aliased columns on the workers")

  ## -- 4: the rows the starting values see ----------------------------------------------
  # The rows that a fit in one process would look at: every k-th of the
  # rows of positive weight, counted over the shards in order (the pilot's
  # rows when the data are large enough for a pilot, else those of the
  # plain starting values); at most shard_sample_max of them.  Each shard
  # is told the first of its rows among them and k.
  pos <- vapply(stats, `[[`, 0, "npos")
  whole <- n_all <= pilot_rows
  size <- if (n_all >= pilot_factor * pilot_rows) pilot_size(n_pos) else pilot_rows
  step <- max(ceiling(n_pos / size), ceiling(n_pos / shard_sample_max))
  before <- cumsum(c(0, pos[-length(pos)]))
  # the first multiple-of-step position (1, 1 + step, ...) after `before`
  first <- as.list(ceiling(before / step) * step + 1 - before)
  sample <- shards_ask(sh, "sample", list(all = whole, step = step), per_worker = function(i)
    list(first = first[sh$owner == i]), failure = "cannot gather the sample of the starts")
  sample <- lapply(sample, function(s) unpack_block(s$block, s$same))
  # (a shard whose weights are all 1 has none: they are filled in where
  # other shards have some)
  stack <- function(name, fill = NULL) {
    parts <- lapply(sample, `[[`, name)
    if (all(vapply(parts, is.null, NA))) return(NULL)
    if (!is.null(fill))
      parts <- lapply(seq_along(parts), function(j)
        if (is.null(parts[[j]])) rep(fill, length(sample[[j]]$lower)) else parts[[j]])
    if (is.matrix(parts[[1L]])) do.call(rbind, parts) else unlist(parts, use.names = FALSE)
  }
  data <- list(family = family, lower = stack("lower"), upper = stack("upper"),
               X = stack("X"), Z = if (family$zero_part) { if (same_xz) NULL else stack("Z") },
               offset_x = stack("offset_x"), offset_z = stack("offset_z"),
               weights = stack("weights", fill = 1), threads = control$threads, fixed = NULL,
               dispersion = stack("dispersion"), offset_dispersion = stack("offset_dispersion"))
  if (is.null(data$upper)) data$upper <- data$lower
  if (same_xz) data$Z <- data$X
  colnames(data$X) <- fitted_columns$count
  if (family$zero_part) colnames(data$Z) <- fitted_columns$zero
  if (!is.null(mtW)) colnames(data$dispersion) <- agreed$columns$dispersion
  if (!is.null(data$weights) && all(data$weights == 1)) data$weights <- NULL
  weighted <- tally("weighted") > 0
  data$rows_total <- n_all
  data$fitted_total <- n_pos
  data$positive_total <- tally("positive_fitted")
  data$value_scale <- if (weighted) tally("sumw") / n_pos else 1
  layout <- param_layout(fitted_columns$count, fitted_columns$zero, family$has_theta,
                         dispersion = agreed$columns$dispersion)
  check_start(control$start, length(layout$index$count), length(layout$index$zero), family)
  t_checked <- now()

  ## -- 5: the fit --------------------------------------------------------------------
  rows <- vapply(stats, `[[`, 0, "n")
  ev <- shards_evaluator(sh, engine_npar(data), rows)
  if (!is.null(random)) {
    fit <- shards_mixed_fit(sh, data, ev, control, nAGQ, random, groups, stats, X0, Z0,
                            fitted_columns)
    shards_ask(sh, "drop", failure = "cannot drop the fit")
    built <- FALSE
    fit$optim$time <- c(frame = t_frame - t_start, checks = t_checked - t_frame,
                        fit$optim$time)
    fit$n <- fit$nobs <- n_pos
    fit$df.null <- n_pos - 1L - family$zero_part
    fit$df.residual <- n_pos - fit$layout$k
    fit$fitted.values <- fit$residuals <- fit$weights <- NULL
    fit$offset <- list(count = NULL, zero = NULL)
    fit$call <- call
    fit$formula <- formula
    # (the terms of the fixed parts' frame, which new data need)
    fit$terms <- list(count = mtX, zero = mtZ, full = with_predvars(terms(pt$frame, data = proto),
                                                                    mt))
    fit$levels <- .getXlevels(fit$terms$full, mf_proto)
    fit$contrasts <- agreed$contrasts
    fit$formula_expanded <- expanded_formula(fit)
    fit$shards <- sh
    fit$shard_terms <- agreed
    fit$shard_rows <- rows
    fit$weighted <- weighted
    class(fit) <- c("quenfold_sharded_mixed", "quenfold_sharded", "quenfold_mixed", "quenfold")
    return(fit)
  }
  opt <- if (is.null(mtW)) engine_fit(data, control$start, control, evaluator = ev)
         else {
           # (the workers hold an evaluator of the model of one theta too,
           # for the fit that the dispersion's starts come from)
           one <- data
           one$dispersion <- one$offset_dispersion <- NULL
           dispersion_fit(data, control$start, control, evaluators = list(
             one = shards_evaluator(sh, engine_npar(one), rows, one_theta = TRUE), full = ev))
         }
  if (!isTRUE(opt$converged))
    warning("quenfold: the optimiser did not converge (", opt$message, ")", call. = FALSE)
  shards_ask(sh, "drop", failure = "cannot drop the fit")
  built <- FALSE

  k <- layout$k
  limit <- family$has_theta && isTRUE(opt$theta_limit)
  H <- opt$hessian
  if (is.null(H)) H <- matrix(NA_real_, k, k)
  vc_full <- if (isTRUE(control$hessian)) fit_covariance(opt, H, layout, limit)
             else matrix(NA_real_, k, k)
  status <- list(converged = isTRUE(opt$converged), message = opt$message,
                 iterations = opt$iterations, counts = opt$counts,
                 time = c(frame = t_frame - t_start, checks = t_checked - t_frame,
                          engine = opt$time))
  fit <- new_quenfold(layout, family, opt$par, vc_full, H, -opt$value, status, control,
                      numeric(0), numeric(0), NULL, TRUE, NULL, NULL, tally("interval") > 0,
                      limit)
  fit$n <- fit$nobs <- n_pos
  fit$df.null <- n_pos - 1L - family$zero_part
  fit$df.residual <- n_pos - k
  fit$aliased <- design$aliased
  fit$null_space <- design$null_space
  fit$fitted.values <- fit$residuals <- fit$weights <- NULL
  fit$offset <- list(count = NULL, zero = NULL)
  fit$call <- call
  fit$formula <- formula
  fit$terms <- list(count = mtX, zero = mtZ, full = mt, dispersion = mtW)
  if (!is.null(mtW)) {
    # theta of each row is the workers' to form, from the coefficients
    fit$coefficients$dispersion <- setNames(block(layout, opt$par, "theta"),
                                            agreed$columns$dispersion)
    fit$theta <- NULL
    fit$SE.logtheta <- NULL
  }
  fit$levels <- .getXlevels(mt, mf_proto)
  fit$contrasts <- agreed$contrasts
  fit$shards <- sh
  fit$shard_terms <- agreed
  fit$shard_rows <- vapply(stats, `[[`, 0, "n")
  fit$weighted <- weighted
  class(fit) <- c("quenfold_sharded", "quenfold")
  fit
}

# The frame's formula of a fit with random terms (fit_setup()'s, and the
# shards' agreed frame): that of the fixed parts with the variables of the
# random terms added, as one more part of a Formula when the fixed parts
# hold a dot.
random_frame <- function(frame, parts, random) {
  dot <- inherits(frame, "Formula")
  out <- structure(
    call("~", parts$lhs, Reduce(function(a, b) call(if (dot) "|" else "+", a, b),
                                c(parts$rhs, list(Reduce(function(a, b) call("+", a, b),
                                                         random$frame_vars))))),
    class = "formula", .Environment = parts$env)
  if (dot) out <- Formula::as.Formula(out)
  out
}

# The groups of all shards, in the order that the grouping factor of one
# frame of all rows gives them (the levels of a factor, which every shard's
# frame shares; else the sorted values), and the shard of each.  A group
# whose rows lie in two shards is an error: its integral would be split
# between them.
shards_groups <- function(sh, stats, gname) {
  full <- lapply(stats, function(s) s$groups$full)
  present <- lapply(stats, function(s) s$groups$present)
  order_of <- if (all(vapply(full, identical, NA, full[[1L]]))) full[[1L]]
              else {
                all <- unique(unlist(full, use.names = FALSE))
                num <- suppressWarnings(as.numeric(all))
                if (!anyNA(num)) all[order(num)] else sort(all)
              }
  levels <- order_of[order_of %in% unlist(present, use.names = FALSE)]
  shard_of <- integer(length(levels))
  for (j in seq_along(present)) {
    index <- match(present[[j]], levels)
    clash <- index[shard_of[index] > 0L]
    if (length(clash)) {
      g <- clash[1L]
      stop(sprintf(paste0("group %s of the grouping factor %s has rows in %s and in %s: a random ",
                          "intercept on shards needs each group's rows in one shard (write the ",
                          "shards by group, or fit the model in one R process)"),
                   sQuote(levels[g], FALSE), gname, sh$labels[shard_of[g]], sh$labels[j]),
           call. = FALSE)
    }
    shard_of[index] <- j
  }
  if (length(levels) < 2L)
    stop(sprintf(paste0("the grouping factor %s has %d level%s: a random intercept needs at ",
                        "least two groups"), gname, length(levels),
                 if (length(levels) == 1L) "" else "s"), call. = FALSE)
  list(levels = levels, shard = shard_of)
}

# The fit of one random intercept per part on shards.  mixed_fit() runs on
# the master with mixed data that hold no rows: its start is the fit
# without random effects on the shards (the plain fit's, whose starting
# values see the rows that one process's see), and its marginal likelihood
# the sum over the shards, each shard's formed by its worker over its own
# groups (mixed_objective()) and added in shard order, so that the fit is
# the same to the last bit on any number of workers.
shards_mixed_fit <- function(sh, data, ev, control, nAGQ, random, groups, stats, X0, Z0,
                             fitted_columns) {
  family <- data$family
  parts <- c(count = !is.null(random$random$count), zero = !is.null(random$random$zero))
  interval <- Reduce(`+`, lapply(stats, `[[`, "interval")) > 0
  zero_offset <- family$zero_part && any(vapply(stats, function(s) isTRUE(s$zero_offset), NA))
  shard_groups <- shards_ask(sh, "mixed_data", list(levels = groups$levels, interval = interval),
                             failure = "cannot make the mixed data on the workers")
  G <- length(groups$levels)
  no_rows <- function(M, cols) {
    out <- matrix(0, 0L, length(cols), dimnames = list(NULL, cols))
    attr(out, "assign") <- attr(M, "assign")
    out
  }
  X <- no_rows(X0, fitted_columns$count)
  Z <- if (family$zero_part) no_rows(Z0, fitted_columns$zero)
  md <- list(family = family, lower = numeric(0), upper = numeric(0), X = X, Z = Z,
             offset_x = numeric(0), offset_z = if (family$zero_part) numeric(0),
             weights = numeric(0), group = integer(0), ngroups = G,
             dims = c("eta", "zeta")[parts], threads = control$threads,
             names = list(count = colnames(X), zero = colnames(Z)),
             assign = list(count = attr(X, "assign"), zero = attr(Z, "assign")),
             interval = interval, rownames = NULL)

  # The fixed effects' start, as fixed_start() finds it in one process:
  # the plain fit on the shards and, for a zero part with an offset or
  # when that fit is in doubt, the plain fit from the zero part's binary
  # regression too (shards_zero_start()), the better of the two kept.
  fixed_start <- function(control) {
    start <- control$start
    quiet <- control
    quiet$hessian <- FALSE
    quiet$trace <- FALSE
    # (a fault of the workers ends the fit; any other error is a failed
    # start, as in one process)
    plain_fit <- function(start) {
      opt <- tryCatch(engine_fit(data, start, quiet, evaluator = ev), error = function(e) e)
      if (inherits(opt, "quenfold_cluster_error")) stop(opt)
      if (inherits(opt, "error")) NULL else opt
    }
    layout <- engine_layout(data)
    opt <- plain_start_fit(plain_fit, start, layout, family$zero_part, zero_offset,
                           function() shards_zero_start(sh, family))
    # (one process falls back on the engine's plain starting values of all
    # rows, which the shards do not form)
    if (is.null(opt) || anyNA(opt$par))
      stop("the fit without random effects, from which the fit with random effects starts, ",
           "failed on the shards: give starting values, control = quenfold.control(start = ",
           "list(count = , zero = )), such as the coefficients of a simpler fit", call. = FALSE)
    par <- opt$par
    if (family$has_theta) {
      lt <- layout$index$theta
      par[lt] <- min(par[lt], log(mixed_theta_max))
    }
    unname(par)
  }

  made <- 0L
  objective <- function(md, nAGQ) {
    made <<- made + 1L
    id <- made
    shards_ask(sh, "mixed_new", list(id = id, dims = md$dims, nAGQ = nAGQ),
               failure = "cannot form the marginal likelihood on the workers")
    d <- length(md$dims)
    ask <- function(what, par)
      shards_ask(sh, "mixed_eval", list(id = id, what = what, par = par),
                 failure = "the evaluation on the shards failed")
    # the shards' values added in shard order (shards without groups add
    # nothing)
    total <- function(got) {
      out <- NULL
      for (part in got) if (!isTRUE(part$empty))
        out <- if (is.null(out)) part$value else out + part$value
      out
    }
    state_at <- function(par) {
      got <- ask("state", par)
      U <- matrix(0, G, d)
      M <- if (d) matrix(NA_real_, G, if (d == 1L) 1L else 3L)
      ok <- TRUE
      values <- list()
      for (j in seq_along(got)) {
        if (isTRUE(got[[j]]$empty)) next
        st <- got[[j]]$value
        ok <- ok && isTRUE(st$ok)
        U[shard_groups[[j]], ] <- st$U
        if (d) M[shard_groups[[j]], ] <- st$M
        values[[length(values) + 1L]] <- list(value = st$value)
      }
      list(U = U, M = M, ok = ok, value = if (ok) total(values) else NaN)
    }
    list(value = function(par) total(ask("value", par)),
         gradient = function(par) total(ask("gradient", par)),
         curvature = function(par) {
           got <- ask("curvature", par)
           live <- got[!vapply(got, function(part) isTRUE(part$empty), NA)]
           if (any(vapply(live, function(part) is.null(part$value), NA))) NULL else total(live)
         },
         state = state_at, npar = mixed_layout(md, d)$k,
         reset = function() invisible(ask("reset", NULL)),
         close = function() invisible(NULL))
  }
  md$shards <- list(fixed_start = fixed_start, objective = objective)
  # the root mean squares of the fitted columns over the fitted rows of all
  # shards, from the diagonals of their Gram matrices (difference_floor())
  column_rms <- function(gram, cols) {
    if (is.null(cols)) return(numeric(0))
    ss <- Reduce(`+`, lapply(stats, function(st) diag(st[[gram]])[cols]))
    unname(sqrt(ss / sum(vapply(stats, `[[`, 0, "npos"))))
  }
  md$column_rms <- list(count = column_rms("gram_x", fitted_columns$count),
                        zero = if (family$zero_part)
                          column_rms(if (is.null(stats[[1L]]$gram_z)) "gram_x" else "gram_z",
                                     fitted_columns$zero))
  fit <- mixed_fit(md, control, nAGQ)
  fit$mixed_data$shards <- NULL
  fit$group <- list(name = deparse1(random$gexpr), expr = random$gexpr,
                    parts = names(parts)[parts], levels = groups$levels, index = NULL)
  fit$random <- random_terms(random)
  fit
}

# The zero part's coefficients from the binary regression of the rows that
# are surely zero (zero inflation) or positive (a hurdle) with the zero
# part's link, offset and weights: zero_part_start()'s, by the iteratively
# reweighted least squares of glm.fit() (its start, its test of the
# deviance's relative change against 1e-8, its halving of steps to a
# finite deviance, at most 50 steps), each step solved from the weighted
# cross-products summed over the shards in shard order.  NULL where the
# regression fails.
shards_zero_start <- function(sh, family, epsilon = 1e-8, maxit = 50L) {
  ask <- function(gamma) {
    got <- shards_ask(sh, "zero_irls", list(gamma = gamma, link = family$link,
                                             hurdle = family$zero == "hurdle"),
                      failure = "cannot fit the zero part's start on the shards")
    total <- function(name) Reduce(`+`, lapply(got, `[[`, name))
    list(dev = total("dev"), A = total("A"), b = total("b"))
  }
  step <- function(cur) {
    gamma <- tryCatch(drop(solve(cur$A, cur$b)), error = function(e) NULL)
    if (is.null(gamma) || !all(is.finite(gamma))) NULL else gamma
  }
  cur <- ask(NULL)
  devold <- cur$dev
  coefold <- NULL
  for (iter in seq_len(maxit)) {
    gamma <- step(cur)
    if (is.null(gamma)) return(NULL)
    nxt <- ask(gamma)
    halvings <- 0L
    while (!is.finite(nxt$dev)) {
      if (is.null(coefold) || halvings >= maxit) return(NULL)
      halvings <- halvings + 1L
      gamma <- (gamma + coefold) / 2
      nxt <- ask(gamma)
    }
    if (abs(nxt$dev - devold) / (abs(nxt$dev) + 0.1) < epsilon) return(unname(gamma))
    devold <- nxt$dev
    coefold <- gamma
    cur <- nxt
  }
  unname(gamma)
}

# A shard's part of one step of shards_zero_start(): the deviance at the
# zero part's coefficients `gamma` (NULL: at glm.fit()'s start), and the
# weighted cross-products of the working response there.
shard_zero_irls <- function(d, gamma, link, hurdle) {
  n <- length(d$lower)
  Z <- d$Z
  tau <- if (hurdle) as.numeric(d$lower > 0) else as.numeric(d$upper == 0)
  w <- if (is.null(d$weights)) rep(1, n) else d$weights
  off <- if (is.null(d$offset_z)) rep(0, n) else d$offset_z
  binary <- stats::binomial(link = link)
  if (is.null(gamma)) {
    mu <- (w * tau + 0.5) / (w + 1)
    eta <- binary$linkfun(mu)
  } else {
    eta <- drop(Z %*% gamma) + off
    mu <- binary$linkinv(eta)
  }
  dev <- sum(binary$dev.resids(tau, mu, w))
  slope <- binary$mu.eta(eta)
  good <- w > 0 & slope != 0
  z <- (eta - off)[good] + (tau - mu)[good] / slope[good]
  ww <- w[good] * slope[good]^2 / binary$variance(mu[good])
  Zg <- Z[good, , drop = FALSE]
  list(dev = dev, A = crossprod(Zg, Zg * ww), b = drop(crossprod(Zg, ww * z)))
}

# The most rows that come to the master for the starting values and the
# pilot fit: a pilot_ratio-th of the data, as a fit in one process takes,
# up to a million rows (beyond 5e7 rows), whose pilot costs the master
# about a second where the data's passes are spread over the workers.
shard_sample_max <- 1e6

# The rank of a part's model matrix over all shards: NULL when the sum of
# the shards' cross-products (of the rows that are fitted) is clearly of
# full rank, else the QR decomposition, with R's limited pivoting and
# glm.fit's tolerance, of the shards' triangular factors stacked in shard
# order.  That stack S has S'S = M'M, M the rows of all shards, so its
# column norms, and those of each column after the columns before it, are
# M's: the pivoting leaves out the columns that the decomposition of M in
# one process leaves out, and its R factor is M's (up to the signs of its
# rows), as the null space of the aliased columns needs (aliased.R).
shards_rank <- function(sh, G, part) {
  if (ncol(G) == 0L || clearly_full_rank(G)) return(NULL)
  factors <- shards_ask(sh, "factor", list(part = part),
                        failure = "cannot find the rank of the model matrix on the workers")
  q <- qr(do.call(rbind, factors), tol = 1e-7)
  if (q$rank == ncol(G)) NULL else q
}

# The engine's likelihood summed over the shards: each evaluation is one
# exchange, after which the shards' sums are added in shard order.
shards_evaluator <- function(sh, k, rows, one_theta = FALSE) {
  bounds <- as.list(cumsum(c(0, rows[-length(rows)])) + 1)
  eval_many <- function(pars, whats) {
    for (m in seq_along(pars)) {
      if (!is.numeric(pars[[m]]) || length(pars[[m]]) != k)
        cluster_stop("`par` must be a numeric vector of the ", k, " parameters")
      unknown <- setdiff(as.character(whats[[m]]), cluster_whats)
      if (length(unknown)) cluster_stop("unknown `what`: ", paste(unknown, collapse = ", "))
    }
    whats <- lapply(whats, as.character)
    got <- shards_ask(sh, "eval", list(par = lapply(pars, as.double), what = whats,
                                       one_theta = one_theta),
                      failure = "the evaluation on the shards failed")
    lapply(seq_along(pars), function(m)
      combine_blocks(lapply(got, `[[`, m), whats[[m]], bounds))
  }
  list(eval = function(par, what = c("value", "gradient")) eval_many(list(par), list(what))[[1L]],
       eval_many = eval_many, close = function() invisible(NULL))
}


## -- Per-observation results ------------------------------------------------------

# Each shard's values of `what` (the name of a worker computation), in
# shard order, named by the rows of the shards (1, 2, ..., n when the
# shards' rows have no names of their own, as rbind() numbers them).
#
# With `write`, a function(values, shard) run on the workers, the values
# stay there: each shard's go to write() with the shard's entry of `files`
# (to be saved next to it, say), and the result is the number of rows of
# each shard.
shard_values <- function(object, what, args = list(), write = NULL) {
  sh <- object$shards
  if (is.null(sh))
    stop("this fit on shards has lost its shards (a fit read back from a file?)", call. = FALSE)
  if (!is.null(write) && !is.function(write))
    stop("`write` must be NULL or a function(values, shard) run on the workers", call. = FALSE)
  light <- object
  light$shards <- NULL
  got <- shards_ask(sh, "values", list(fit = light, what = what, args = args, write = write),
                    failure = "cannot compute the values on the shards")
  if (!is.null(write)) return(invisible(setNames(unlist(got), sh$labels)))
  automatic <- all(vapply(got, function(v) isTRUE(attr(v, "automatic")), NA))
  if (is.list(got[[1L]])) {
    # predictions with standard errors: each part gathered on its own
    out <- lapply(setNames(nm = names(got[[1L]])), function(part)
      gather_values(lapply(got, `[[`, part), automatic))
    return(out)
  }
  gather_values(got, automatic)
}

gather_values <- function(got, automatic) {
  if (is.matrix(got[[1L]])) {
    out <- do.call(rbind, got)
    attr(out, "automatic") <- NULL
    if (automatic) rownames(out) <- seq_len(nrow(out))
    return(out)
  }
  out <- unlist(lapply(got, function(v) {
    attr(v, "automatic") <- NULL
    v
  }))
  if (automatic) names(out) <- seq_along(out)
  out
}

fitted.quenfold_sharded <- function(object, ...) {
  no_dots(...)
  shard_values(object, "fitted")
}

residuals.quenfold_sharded <- function(object, type = c("pearson", "response"), ...) {
  no_dots(...)
  type <- match.arg(type)
  shard_values(object, "residuals", list(type = type))
}

# The prior weights of the shards' rows, from the workers; the working
# weights of glm's sense need the rows' means there too.
weights.quenfold_sharded <- function(object, type = c("prior", "working"), ...) {
  no_dots(...)
  type <- match.arg(type)
  if (type != "prior")
    stop("weights(type = \"working\") is not computed for a fit on shards", call. = FALSE)
  shard_values(object, "weights")
}

# Without newdata, the predictions of the shards' rows, made on the workers.
predict.quenfold_sharded <- function(object, newdata, ..., write = NULL) {
  if (!missing(newdata)) {
    if (!is.null(write)) stop("`write` is for the predictions of the shards' own rows",
                              call. = FALSE)
    return(NextMethod())
  }
  shard_values(object, "predict", list(...), write)
}

# A fit with random effects on shards: the workers form the fitted values
# and the Pearson and response residuals of their rows given the groups'
# modes (fitted() and residuals() of quenfold_sharded, shard_results()); the
# predictions of other types, with their standard errors, are made for
# new data only, and the per-row values below not at all.
sharded_mixed_rows <- function(what)
  stop(what, " of the shards' rows are not computed for a fit with random effects on shards: ",
       "fitted() and residuals() give the rows' means and residuals given the groups' modes, ",
       "and predict(newdata = ) the predictions for data given", call. = FALSE)

predict.quenfold_sharded_mixed <- function(object, newdata, ...) {
  if (missing(newdata)) sharded_mixed_rows("predictions")
  predict.quenfold_mixed(object, newdata, ...)
}

plot.quenfold_sharded_mixed <- function(x, ...) sharded_mixed_rows("the rootogram's counts")

model.matrix.quenfold_sharded_mixed <- function(object, ...)
  stop("the model matrices of a fit on shards stay on the workers", call. = FALSE)

# Profile intervals refit the model at each step, from the shards' data,
# which the workers dropped with the fit; Wald intervals need the estimates
# alone.
confint.quenfold_sharded_mixed <- function(object, parm, level = 0.95,
                                           method = c("wald", "profile"), ...) {
  method <- match.arg(method)
  if (method == "profile")
    stop("profile intervals are not computed for a fit with random effects on shards: use ",
         "method = \"wald\"", call. = FALSE)
  NextMethod()
}

simulate.quenfold_sharded_mixed <- function(object, nsim = 1, seed = NULL, newdata, ...) {
  if (missing(newdata)) sharded_mixed_rows("simulated counts")
  simulate.quenfold_mixed(object, nsim, seed, newdata, ...)
}

# Fits on shards are fits to the same data when they are fits to the same
# shards (the same set, read once) with the same rows, subset and weights.
shards_same_data <- function(fits, names) {
  key <- function(f) if (inherits(f, "quenfold_sharded")) f$shards$state$key else ""
  given <- function(f, arg) deparse1(f$call[[arg]])
  for (i in seq_along(fits)[-1L]) {
    a <- fits[[1L]]
    b <- fits[[i]]
    if (!identical(key(a), key(b)) || !identical(a$shard_rows, b$shard_rows) ||
        !identical(given(a, "subset"), given(b, "subset")))
      stop(sprintf(paste0("%s and %s are not fits to the same data: a likelihood-ratio test ",
                          "of fits on shards needs fits to the same shards with the same rows"),
                   names[1L], names[i]), call. = FALSE)
    if (!identical(given(a, "weights"), given(b, "weights")))
      stop(sprintf("%s and %s are not fits to the same data: their weights differ",
                   names[1L], names[i]), call. = FALSE)
  }
}

# The nesting of the linear predictors of two fits on the same shards (see
# not_nested()): each column of the smaller fit's part, with the difference
# of the offsets, lies in the span of the larger's columns when its
# residual sum of squares after them, from the cross-products summed over
# the shards, is nil (to 1e-9 of its sum of squares).
shards_not_nested <- function(a, b) {
  light <- function(f) {
    f$shards <- NULL
    f
  }
  for (part in c("count", if (a$family$zero_part) "zero")) {
    grams <- shards_ask(a$shards, "values", list(fit = light(a), what = "span",
                                                  args = list(other = light(b), part = part)),
                        failure = "cannot compare the models on the shards")
    G <- Reduce(`+`, grams)
    na <- attr(grams[[1L]], "columns")
    A <- seq_len(na)
    B <- setdiff(seq_len(ncol(G)), A)
    keep <- A[diag(G)[A] > 0]
    if (!length(keep)) next
    if (!length(B)) return(sprintf("its %s part is not within the other's (columns or offset)",
                                   part))
    q <- qr(G[B, B, drop = FALSE], tol = 1e-10)
    fitted <- G[keep, B, drop = FALSE] %*% qr.coef(q, G[B, keep, drop = FALSE])
    fitted[is.na(fitted)] <- 0
    rss <- diag(G)[keep] - diag(as.matrix(fitted))
    if (any(rss > 1e-9 * pmax(diag(G)[keep], 1)))
      return(sprintf("its %s part is not within the other's (columns or offset)", part))
  }
  NULL
}

model.frame.quenfold_sharded <- function(formula, ...)
  stop("the rows of a fit on shards stay on the workers: it has no model frame on the master ",
       "(fitted(), residuals() and predict() compute theirs on the workers)", call. = FALSE)


## -- The workers' side --------------------------------------------------------

worker_shards <- function(key, task, ...) {
  if (task == "read") return(worker_shards_read(key, ...))
  set <- get0(key, envir = worker_fits, inherits = FALSE)
  if (is.null(set$shards)) stop("this worker holds no shards of the set (were they closed?)")
  args <- list(...)
  each <- function(f) lapply(seq_along(set$shards), function(j)
    tryCatch(f(j), error = function(e)
      stop(set$labels[j], ": ", trimws(conditionMessage(e)), call. = FALSE)))
  switch(task,
         moments = each(function(j) shard_moments(set$shards[[j]], args$exprs, args$centre)),
         levels = each(function(j) {
           mf <- shard_frame(set$shards[[j]], args$agreed, set$labels[j])
           out <- list()
           for (name in names(mf)) {
             x <- mf[[name]]
             if (is.character(x)) x <- factor(x)
             if (is.factor(x)) out[[name]] <- list(levels = levels(x),
                                                   counts = tabulate(x, nlevels(x)))
           }
           out
         }),
         setup = {
           models <- each(function(j) shard_model(set$shards[[j]], args$agreed, set$labels[j],
                                                  args$threads))
           set$models <- models
           set$evaluators <- lapply(models, function(m) local_evaluator(m$data))
           # (the model of one theta, from which a dispersion fit starts)
           set$evaluators_one <- if (!is.null(args$agreed$dispersion))
             lapply(models, function(m) {
               d <- m$data
               d$dispersion <- d$offset_dispersion <- NULL
               local_evaluator(d)
             })
           lapply(models, `[[`, "stats")
         },
         factor = each(function(j) {
           d <- set$models[[j]]$data
           M <- switch(args$part, count = d$X, zero = d$Z, dispersion = d$dispersion)
           if (!is.null(d$weights)) M <- M[d$weights > 0, , drop = FALSE]
           if (nrow(M) == 0L) return(M)
           # M P = Q R: R with its columns put back in M's order
           q <- qr(M, LAPACK = TRUE)
           qr.R(q)[, order(q$pivot), drop = FALSE]
         }),
         aliased = {
           for (j in seq_along(set$models)) {
             d <- set$models[[j]]$data
             same <- identical(d$Z, d$X)
             d$X <- estimated_columns(d$X, args$aliased$count)
             if (!is.null(d$Z)) d$Z <- if (same) d$X else estimated_columns(d$Z, args$aliased$zero)
             set$models[[j]]$data <- d
             set$evaluators[[j]]$close()
             set$evaluators[[j]] <- local_evaluator(d)
             if (!is.null(set$evaluators_one)) {
               set$evaluators_one[[j]]$close()
               d$dispersion <- d$offset_dispersion <- NULL
               set$evaluators_one[[j]] <- local_evaluator(d)
             }
           }
           TRUE
         },
         sample = each(function(j) {
           d <- set$models[[j]]$data
           n <- length(d$lower)
           rows <- if (isTRUE(args$all)) seq_len(n) else {
             fitted <- if (is.null(d$weights)) seq_len(n) else which(d$weights > 0)
             start <- args$first[[j]]
             if (start <= length(fitted)) fitted[seq(start, length(fitted), by = args$step)]
             else integer(0)
           }
           list(block = pack_block(d, rows, lapply(constant_columns(d), function(v) v * NA)),
                same = identical(d$lower, d$upper))
         }),
         eval = lapply(if (isTRUE(args$one_theta)) set$evaluators_one else set$evaluators,
                       function(ev) lapply(seq_along(args$par), function(m)
                         ev$eval(args$par[[m]], args$what[[m]]))),
         values = each(function(j) {
           out <- shard_results(set$shards[[j]], args$fit, args$what, args$args, set$labels[j])
           if (is.null(args$write)) return(out)
           attr(out, "automatic") <- NULL
           args$write(out, set$entries[[j]])
           NROW(out)
         }),
         mixed_data = {
           set$mixed_data <- vector("list", length(set$models))
           each(function(j) shard_mixed_data(set, j, args$levels, args$interval))
         },
         zero_irls = each(function(j)
           shard_zero_irls(set$models[[j]]$data, args$gamma, args$link, args$hurdle)),
         mixed_new = {
           if (is.null(set$mixed_data)) stop("this worker holds no mixed data of the fit")
           set$objectives[[as.character(args$id)]] <- lapply(set$mixed_data, function(md) {
             if (is.null(md)) return(NULL)
             md$dims <- args$dims
             mixed_objective(md, args$nAGQ)
           })
           TRUE
         },
         mixed_eval = {
           objectives <- set$objectives[[as.character(args$id)]]
           if (is.null(objectives)) stop("this worker holds no marginal likelihood of the fit")
           each(function(j) {
             obj <- objectives[[j]]
             if (is.null(obj)) return(list(empty = TRUE))
             switch(args$what,
                    value = list(value = obj$value(args$par)),
                    gradient = list(value = obj$gradient(args$par)),
                    curvature = list(value = obj$curvature(args$par)),
                    state = {
                      st <- obj$state(args$par)
                      list(value = list(U = st$U, M = st$M, ok = st$ok, value = st$value))
                    },
                    reset = {
                      obj$reset()
                      list(empty = TRUE)
                    },
                    stop("unknown request ", args$what))
           })
         },
         ping = each(function(j) TRUE),
         drop = {
           set$models <- NULL
           set$evaluators <- set$evaluators_one <- NULL
           set$mixed_data <- set$objectives <- NULL
           TRUE
         },
         stop("unknown request ", task))
}

# The mixed data (mixed_data()) of shard j's groups: its rows, with the
# groups numbered 1, 2, ... in the order of their numbers among the groups
# of all shards (`levels`, in that order); the numbers of its groups among
# all are the reply.  A shard without rows has no groups and no marginal
# likelihood.
shard_mixed_data <- function(set, j, levels, interval) {
  m <- set$models[[j]]
  index <- match(as.character(m$group), levels)
  groups <- sort(unique(index))
  if (!length(groups)) return(integer(0))
  d <- m$data
  n <- length(d$lower)
  set$mixed_data[[j]] <- list(
    family = d$family, lower = as.double(d$lower), upper = as.double(d$upper),
    X = as_double_matrix(d$X), Z = if (!is.null(d$Z)) as_double_matrix(d$Z),
    offset_x = if (is.null(d$offset_x)) rep(0, n) else d$offset_x,
    offset_z = if (d$family$zero_part) { if (is.null(d$offset_z)) rep(0, n) else d$offset_z },
    weights = if (is.null(d$weights)) rep(1, n) else d$weights,
    group = match(index, groups), ngroups = length(groups), dims = character(0),
    threads = d$threads, names = list(count = colnames(d$X), zero = colnames(d$Z)),
    assign = list(count = attr(d$X, "assign"), zero = attr(d$Z, "assign")),
    interval = interval, rownames = NULL)
  groups
}

worker_shards_read <- function(key, read, entries, labels) {
  worker_nodelay()
  set <- new.env(parent = emptyenv())
  set$labels <- labels
  set$entries <- entries
  set$shards <- vector("list", length(entries))
  for (j in seq_along(entries)) {
    df <- tryCatch(read(entries[[j]]), error = function(e)
      stop(labels[j], ": cannot be read: ", trimws(conditionMessage(e)), call. = FALSE))
    if (is.matrix(df)) df <- as.data.frame(df)
    if (!is.data.frame(df))
      stop(labels[j], ": `read` returned an object of class ", class(df)[1L],
           ", not a data frame", call. = FALSE)
    set$shards[[j]] <- df
  }
  set$evaluators <- NULL
  assign(key, set, envir = worker_fits)
  lapply(seq_along(entries), function(j) {
    df <- set$shards[[j]]
    kinds <- vapply(df, function(x) if (is.factor(x)) "factor" else class(x)[1L], "")
    levels <- lapply(df[kinds %in% c("factor", "character")], function(x)
      if (is.factor(x)) levels(x)[tabulate(x, nlevels(x)) > 0] else unique(x[!is.na(x)]))
    list(names = names(df), kinds = kinds, rows = nrow(df), levels = levels,
         head = df[seq_len(min(nrow(df), 20L)), , drop = FALSE])
  })
}

# Lets this worker's replies to the master go without waiting: TCP_NODELAY
# on its connection to the master's port, which a socket cluster's worker
# is given on its command line (PORT=); see sockets.c.  The replies of a
# fit on shards that carry rows (the sample of the starts, the values of
# the rows) would otherwise wait some 40 ms each for the master's delayed
# acknowledgement.  Without such a port (another kind of cluster) nothing
# changes.
worker_nodelay <- function() {
  port <- sub("^PORT=", "", grep("^PORT=[0-9]+$", commandArgs(TRUE), value = TRUE))
  if (length(port) != 1L) return(0L)
  tryCatch(.Call(qf_nodelay, as.integer(port)), error = function(e) 0L)
}

shard_moments <- function(df, exprs, centre) {
  values <- lapply(exprs, function(e) as.double(eval(e, df, globalenv())))
  if (is.null(centre))
    return(list(n = vapply(values, function(v) sum(!is.na(v)), 0),
                sum = vapply(values, function(v) sum(v, na.rm = TRUE), 0)))
  list(sum = vapply(seq_along(values), function(m) sum((values[[m]] - centre[m])^2, na.rm = TRUE),
                    0))
}

# The shard's model frame, as the fit's agreed terms make it (before the
# na.action), with the factor levels of all shards.
shard_frame <- function(df, agreed, label) {
  df <- relevel_columns(df, agreed$raw_levels, NULL)
  call <- as.call(c(list(quote(stats::model.frame), formula = agreed$frame, data = df,
                         na.action = quote(stats::na.pass), drop.unused.levels = FALSE),
                    agreed$extras, if (!is.null(agreed$subset)) list(subset = agreed$subset)))
  mf <- eval(call, globalenv())
  if (!is.null(agreed$frame_levels)) mf <- relevel_columns(mf, agreed$frame_levels, NULL)
  mf
}

# The shard's model data as the engine takes them, and what the master
# checks over all shards.
shard_model <- function(df, agreed, label, threads) {
  mf <- shard_frame(df, agreed, label)
  response <- read_response(mf[[1L]])
  mf <- apply_na_action(mf, response, agreed$na.action)
  keep <- attr(mf, "kept_rows")
  attr(mf, "kept_rows") <- NULL
  if (!is.null(keep)) response <- subset_response(response, keep)
  X <- frame_matrix(agreed$count, mf, threads, agreed$contrasts$count)
  Z <- if (agreed$zero_part) {
    if (agreed$same_xz) X else frame_matrix(agreed$zero, mf, threads, agreed$contrasts$zero)
  }
  n <- nrow(X)
  w <- model.weights(mf)
  if (!is.null(w)) {
    check_weights(w, n)
    w <- as.double(w)
  }
  every <- is.null(w) || all(w > 0)
  fitted <- if (!every) w > 0
  # The cross-products of the rows that are fitted, which the master sums
  # for the ranks, are formed first: a non-finite entry of a fitted row
  # makes its column's sum of squares non-finite, so that the matrix is
  # searched for such entries (for the error that names their columns) only
  # when a sum of squares is not finite or when rows of weight 0 are left
  # out of the sums.
  gram <- function(M) {
    G <- if (every) threaded_crossprod(M, threads) else threaded_crossprod(M, threads,
                                                                            as.double(fitted))
    dimnames(G) <- list(colnames(M), colnames(M))
    G
  }
  grams <- list(count = NULL, zero = NULL)
  for (part in c("count", "zero")) {
    M <- if (part == "count") X else Z
    if (is.null(M)) next
    if (!identical(colnames(M), agreed$columns[[part]]))
      stop(sprintf(paste0("its %s model matrix has columns %s where the other shards' have %s: ",
                          "a variable of the formula differs in kind between the shards"), part,
                   paste(colnames(M), collapse = ", "),
                   paste(agreed$columns[[part]], collapse = ", ")), call. = FALSE)
    G <- if (part == "zero" && agreed$same_xz) grams$count else gram(M)
    grams[part] <- list(G)
    finite <- all(is.finite(diag(G))) &&
      (every || length(M) == 0L || !anyNA(M) && is.finite(min(M)) && is.finite(max(M)))
    if (finite) next
    bad <- !is.finite(M)
    if (any(bad)) {
      j <- which(colSums(bad) > 0)
      stop(sprintf("the %s model matrix has non-finite values in column%s %s", part,
                   if (length(j) > 1L) "s" else "", paste0("\"", colnames(M)[j], "\"",
                                                           collapse = ", ")), call. = FALSE)
    }
  }
  W <- shard_dispersion(mf, agreed)
  mtX <- agreed$count
  offset_x <- frame_offset(mf, mtX, argument = TRUE)
  offset_z <- if (agreed$zero_part) frame_offset(mf, agreed$zero, argument = FALSE)
  check_offset(offset_x, n, "count")
  check_offset(offset_z, n, "zero")
  group <- if (!is.null(agreed$gexpr)) shard_groups(mf, agreed$gexpr)
  if (n > 0L)
    # (the counts alone: the model matrices are checked above, so the
    # design given has no columns)
    tryCatch(check_data(response, w, matrix(0, n, 0L), NULL, qf_family("poisson", "none"),
                        every, threads),
             error = function(e) {
               msg <- conditionMessage(e)
               if (!grepl("^(every count is zero|no observations to fit)", msg)) stop(e)
             })
  f <- agreed$family
  family <- qf_family(f$dist, f$zero, f$link, f$theta)
  lower <- if (response$interval) response$lower else response$y
  upper <- if (response$interval) response$upper else lower
  # (of the rows that are fitted: all of them, or those of positive weight)
  of_fitted <- function(v) if (every) v else v[fitted]
  data <- list(family = family, lower = lower, upper = upper, X = X, Z = Z,
               offset_x = offset_x, offset_z = offset_z,
               weights = if (!is.null(w) && !all(w == 1)) w, threads = threads, fixed = NULL,
               dispersion = W$W, offset_dispersion = W$offset)
  list(data = data, stats = list(
    n = n, npos = if (every) n else sum(fitted), sumw = if (is.null(w)) n else sum(w),
    weighted = !is.null(data$weights),
    zeros = sum(of_fitted(lower) == 0), positive = sum(of_fitted(upper) > 0),
    positive_fitted = sum(of_fitted(lower) > 0),
    exact_zeros = sum(of_fitted(upper) == 0), interval = response$interval,
    gram_x = grams$count, gram_z = if (!is.null(Z) && !agreed$same_xz) grams$zero,
    gram_w = if (!is.null(W$W)) gram(W$W),
    zero_offset = !is.null(offset_z) && any(offset_z != 0),
    groups = if (!is.null(group)) list(full = levels(group),
                                       present = levels(group)[tabulate(group, nlevels(group)) > 0])),
    group = group)
}

# The group of each row of the shard's frame (after the na.action), as
# grouping_factor() forms it from one frame, before its unused levels are
# dropped.
shard_groups <- function(mf, gexpr) {
  gname <- deparse1(gexpr)
  g <- if (gname %in% names(mf)) mf[[gname]] else eval(gexpr, mf, globalenv())
  if (is.null(g) || NROW(g) != NROW(mf) || !is.null(dim(g)) && NCOL(g) != 1L)
    stop(sprintf("the grouping factor %s must be one value per observation", gname),
         call. = FALSE)
  if (anyNA(g))
    stop(sprintf(paste0("the grouping factor %s is missing for observation %d: drop such rows ",
                        "with na.action = na.omit"), gname, which(is.na(g))[1L]), call. = FALSE)
  as.factor(g)
}

# The design and offset of log(theta) of the shard's frame for a
# dispersion formula (list(W = NULL) for one theta), checked as the model
# matrices are.
shard_dispersion <- function(mf, agreed) {
  if (is.null(agreed$dispersion)) return(list(W = NULL, offset = NULL))
  W <- model.matrix(agreed$dispersion, mf, contrasts.arg = agreed$contrasts$dispersion)
  storage.mode(W) <- "double"
  if (!identical(colnames(W), agreed$columns$dispersion))
    stop(sprintf(paste0("its dispersion model matrix has columns %s where the other shards' ",
                        "have %s: a variable of the formula differs in kind between the shards"),
                 paste(colnames(W), collapse = ", "),
                 paste(agreed$columns$dispersion, collapse = ", ")), call. = FALSE)
  bad <- which(colSums(!is.finite(W)) > 0)
  if (length(bad))
    stop(sprintf("the dispersion model matrix has non-finite values in column%s %s",
                 if (length(bad) > 1L) "s" else "",
                 paste0("\"", colnames(W)[bad], "\"", collapse = ", ")), call. = FALSE)
  offset <- frame_offset(mf, agreed$dispersion, argument = FALSE)
  check_offset(offset, nrow(W), "dispersion")
  list(W = W, offset = offset)
}

# A shard's fitted values, residuals or predictions: the fit as if its
# data were this shard's rows.
shard_results <- function(df, fit, what, args, label) {
  agreed <- fit$shard_terms
  f <- agreed$family
  mf <- shard_frame(df, agreed, label)
  response <- read_response(mf[[1L]])
  mf <- apply_na_action(mf, response, agreed$na.action)
  attr(mf, "kept_rows") <- NULL
  local <- fit
  local$shard_terms <- NULL
  class(local) <- "quenfold"
  local$model <- mf
  local$terms$count <- fit$terms$count
  local$y <- NULL
  w <- model.weights(mf)
  local$weights <- if (is.null(w)) rep(1, nrow(mf)) else as.double(w)
  local$offset <- list(count = frame_offset(mf, agreed$count, argument = TRUE),
                       zero = if (agreed$zero_part) frame_offset(mf, agreed$zero, argument = FALSE))
  if (inherits(fit, "quenfold_sharded_mixed") && !what %in% c("span", "design")) {
    # Given its group's modes, a row of a fit with random intercepts is a
    # row of the plain fit with the modes added to its offsets (the nesting
    # of two fits compares the offsets of their formulas alone).
    index <- match(as.character(shard_groups(mf, agreed$gexpr)), fit$group$levels)
    if (anyNA(index))
      stop(sprintf("a row's group %s is not among the fit's groups",
                   sQuote(as.character(shard_groups(mf, agreed$gexpr))[which(is.na(index))[1L]],
                          FALSE)), call. = FALSE)
    n_rows <- nrow(mf)
    shifted <- function(off, part)
      (if (is.null(off)) rep(0, n_rows) else off) + fit$modes[index, part]
    if ("count" %in% colnames(fit$modes))
      local$offset$count <- shifted(local$offset$count, "count")
    if ("zero" %in% colnames(fit$modes))
      local$offset$zero <- shifted(local$offset$zero, "zero")
  }
  disp <- shard_dispersion(mf, agreed)
  if (!is.null(disp$W)) {
    # each row's theta, from the dispersion formula
    local$dispersion <- disp
    local$theta <- exp(dispersion_predictor(fit, disp$W, disp$offset))
  }
  d <- fit_design(local, response = FALSE)
  est <- unlist(fit$coefficients[c("count", "zero", "dispersion")], use.names = FALSE)
  if (fit$family$has_theta && is.null(disp$W)) est <- c(est, log(fit$theta))
  limit <- fit$family$has_theta && is.null(disp$W) && !is.finite(fit$theta)
  if (what == "span") {
    # [the smaller fit's columns, its offset less the other's, the other's
    # columns]' times the same, over the shard's rows
    other <- shard_results(df, args$other, "design", list(), label)
    part <- args$part
    Ma <- if (part == "count") d$X else d$Z
    Mb <- if (part == "count") other$X else other$Z
    oa <- if (part == "count") d$offx else d$offz
    ob <- if (part == "count") other$offx else other$offz
    M <- cbind(Ma, oa - ob, Mb)
    G <- crossprod(M)
    attr(G, "columns") <- ncol(Ma) + 1L
    return(G)
  }
  if (what == "design") return(d)
  means <- fitted_means(fit$family, est, limit, d$X, d$Z, d$offx, d$offz, NULL, 1L,
                        rownames(d$X), if (!is.null(disp$W)) disp)
  local$fitted.values <- means$fitted
  out <- switch(what,
                fitted = local$fitted.values,
                weights = setNames(local$weights, names(local$fitted.values)),
                residuals = residuals.quenfold(local, type = args$type),
                predict = do.call(predict.quenfold, c(list(local), args)))
  automatic <- .row_names_info(df) < 0L
  if (is.matrix(out)) attr(out, "automatic") <- automatic
  else attr(out, "automatic") <- automatic
  out
}
