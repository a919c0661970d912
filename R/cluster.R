# Evaluation of a fit's likelihood over the workers of a cluster of the
# parallel package (PSOCK and FORK clusters, and the back ends built on the
# same cluster objects).
#
# The negative log-likelihood, its gradient and the crossproduct of the
# score rows are sums over observations, so the data split into contiguous
# blocks of rows that workers evaluate independently.  The split is fixed:
# of n rows in B blocks, block j holds rows floor((j - 1) n / B) + 1 to
# floor(j n / B), and block j lives on worker ((j - 1) mod W) + 1 of W.  The
# master adds the blocks' sums in block order, j = 1, 2, ..., B, so that a
# fit with the same blocks gives the same result to the last bit whichever
# workers hold them; the whole-data sums differ from these only by the
# order of summation.
#
# What travels when:
#   - once, when the evaluator is built: the master's library paths and
#     quenfold version (each worker loads quenfold itself, from its own
#     installation), then each worker's blocks of a, b, X, Z and weights
#     (packed, see pack_block) together with the model, the data kind and
#     the fixed parameters;
#   - on every evaluation: the free parameters and `what` (of several
#     points at once for the differenced Hessian); back come each block's
#     value, gradient and crossproduct (and score rows when asked);
#   - on close: the fit's key, after which the workers hold nothing of it.
#
# On a worker a fit lives in an environment of its own, one evaluator per
# block, in `worker_fits` under a key that names the master process; each
# call carries that key and a sequence number that its reply echoes, so that
# a reply can never be taken for the reply to another call.
#
# Faults.  Every worker that was sent a call is read before anything is
# reported, also after another worker failed, so no reply is left waiting on
# a connection.  A worker that dies, is killed or raises an R error makes the
# evaluation fail with an R error naming the worker; the evaluator then
# removes the fit from the workers that are still alive and refuses further
# evaluations.  After such an error the workers that are alive are in the
# state they were in before the fit (quenfold stays loaded there) and the
# cluster can be used as before; a worker that died stays dead, its node
# unusable: stop the rest with stopCluster(cl[-k]) (stopCluster(cl) stops at
# the dead worker) and make a new cluster.  A worker that stops answering
# without closing its connection (a host lost from the network) is only
# noticed when the connection's timeout expires: makeCluster(timeout = ).
#
# sendCall and recvResult, the two halves of parallel's clusterCall, are
# used directly: clusterCall stops at the first worker that fails and leaves
# the other workers' replies unread on their connections, where the next
# call on the cluster would take them for its own.

cluster_evaluator <- function(cl, data, blocks = length(cl), wait = TRUE) {
  check_cluster(cl)
  n <- check_cluster_data(data)
  if (!is.numeric(blocks) || length(blocks) != 1L || !is.finite(blocks) || blocks < 1 ||
      blocks != round(blocks))
    cluster_stop("`blocks` must be a positive whole number, not ", deparse1(blocks))
  n_free <- cluster_free_count(data)

  workers <- length(cl)
  bounds <- block_bounds(n, blocks)
  owner <- (seq_along(bounds) - 1L) %% workers + 1L
  busy <- sort(unique(owner))

  state <- new.env(parent = emptyenv())
  state$key <- paste("quenfold", Sys.info()[["nodename"]], Sys.getpid(),
                     basename(tempfile("")), sep = "-")
  state$seq <- 0
  state$pending <- logical(workers)  # a reply not yet read (after an interrupt)
  state$holding <- logical(workers)  # holds blocks of this fit
  state$dead <- logical(workers)     # its connection failed
  state$stopped <- logical(workers)  # its connection was closed on this side
  state$labels <- vapply(seq_len(workers), function(i) node_label(cl[[i]], i, NULL), "")
  state$failed <- NULL               # the message of the fault that ended the fit
  state$closed <- FALSE
  # An error or an interrupt before the evaluator is made leaves no blocks
  # and no unread replies behind.
  built <- FALSE
  on.exit(if (!built) tryCatch(release(cl, state), error = function(e) NULL,
                               interrupt = function(e) NULL))

  # 1: every worker that gets blocks loads quenfold and says who it is.
  version <- as.character(getNamespaceVersion("quenfold"))
  libs <- unique(c(dirname(getNamespaceInfo("quenfold", "path")), .libPaths()))
  load <- worker_load
  environment(load) <- globalenv()   # runs before the worker has quenfold
  hello <- exchange(cl, state, busy, load, function(i) list("load", libs = libs))
  if (length(hello$faults) > 0)
    cluster_fail(cl, state, "cannot start the fit on the cluster", hello$faults)
  faults <- list()
  for (j in seq_along(busy)) {
    i <- busy[j]
    who <- hello$values[[j]]
    state$labels[i] <- node_label(cl[[i]], i, who)
    if (!is.null(who$error)) {
      faults[[length(faults) + 1L]] <- sprintf(
        "%s cannot load quenfold: %s (every worker needs quenfold %s installed; its libraries: %s)",
        state$labels[i], who$error, version, paste(who$libs, collapse = ", "))
    } else if (!identical(who$version, version)) {
      faults[[length(faults) + 1L]] <- sprintf(
        "%s has quenfold %s, the master %s: every worker needs the master's version",
        state$labels[i], who$version, version)
    }
  }
  # A process listed twice would receive two workers' blocks under one key.
  process <- vapply(hello$values, function(who) paste(who$host, who$pid), "")
  for (j in which(duplicated(process)))
    faults[[length(faults) + 1L]] <- sprintf(
      "workers %d and %d are the same process: each worker may appear once in the cluster",
      busy[match(process[j], process)], busy[j])
  if (length(faults) > 0)
    cluster_fail(cl, state, "cannot start the fit on the cluster", faults)

  # 2: each worker receives its blocks, once.  A worker's blocks are packed
  # just before they are sent, so that the master holds an extra copy of one
  # worker's share of the data at a time.
  # With wait = FALSE their replies are read only when the evaluator is
  # first used (ready()), so that whatever the master does in between
  # overlaps the workers' reading and unpacking of their blocks; nothing
  # else may use the cluster until then.
  common <- list(model = data$model, interval = data$interval, fixed = data$fixed)
  constant <- if (is.null(data$constant)) constant_columns(data) else data$constant
  state$setup <- post_calls(cl, state, busy, cluster_worker, function(i)
    list("setup", blocks = lapply(bounds[owner == i], function(rows)
      pack_block(data, rows, constant)), common = common),
    on_sent = function(i) state$holding[i] <- TRUE)
  ready <- function() {
    calls <- state$setup
    if (is.null(calls)) return(invisible(NULL))
    state$setup <- NULL
    ship <- collect(cl, state, calls)
    if (length(ship$faults) > 0)
      cluster_fail(cl, state, "cannot ship the data to the cluster", ship$faults)
    invisible(NULL)
  }
  if (wait || length(state$setup$faults) > 0) ready()

  built <- TRUE

  # The results at several points, from one exchange: each worker evaluates
  # its blocks at every point in turn.
  eval_many <- function(pars, whats) {
    if (!is.null(state$failed)) cluster_stop(state$failed)
    if (state$closed) cluster_stop("this cluster evaluator has been closed")
    for (m in seq_along(pars)) {
      par <- pars[[m]]
      if (!is.numeric(par) || length(par) != n_free)
        cluster_stop("`par` must be a numeric vector of the ", n_free, " free parameters, not ",
                     if (is.numeric(par)) paste("one of length", length(par))
                     else paste("an object of class", class(par)[1]))
      unknown <- setdiff(as.character(whats[[m]]), c("value", "gradient", "crossprod", "rows"))
      if (length(unknown) > 0)
        cluster_stop("unknown `what`: ", paste(unknown, collapse = ", "))
    }
    ready()
    whats <- lapply(whats, as.character)
    call <- list("eval", par = lapply(pars, as.double), what = whats)
    got <- exchange(cl, state, busy, cluster_worker, function(i) call)
    if (length(got$faults) > 0)
      cluster_fail(cl, state, "the evaluation on the cluster failed", got$faults)
    # Block j's result at point m is number ceiling(j / W) of its owner's
    # results there.
    lapply(seq_along(pars), function(m) {
      parts <- vector("list", length(bounds))
      for (j in seq_along(bounds))
        parts[[j]] <- got$values[[match(owner[j], busy)]][[m]][[(j - 1L) %/% workers + 1L]]
      combine_blocks(parts, whats[[m]])
    })
  }
  eval <- function(par, what = c("value", "gradient")) eval_many(list(par), list(what))[[1L]]

  close <- function() {
    if (state$closed) return(invisible(NULL))
    state$closed <- TRUE
    faults <- release(cl, state)
    if (length(faults) > 0)
      warning(cluster_condition(paste0(
        "the fit's data could not be removed from every worker: ",
        paste(faults, collapse = "; ")), "quenfold_cluster_warning", "warning"))
    invisible(NULL)
  }

  list(eval = eval, eval_many = eval_many, close = close, ready = ready,
       blocks = vapply(bounds, function(rows) c(first = rows[1], last = rows[length(rows)]),
                       c(first = 0, last = 0)),
       workers = state$labels[busy])
}


## -- The master's side --------------------------------------------------------

check_cluster <- function(cl) {
  if (!inherits(cl, "cluster"))
    cluster_stop("`cluster` must be a cluster of the parallel package, made for example by ",
                 "parallel::makeCluster(2), not ",
                 if (is.null(cl)) "NULL" else paste("an object of class", class(cl)[1]))
  if (length(cl) == 0L)
    cluster_stop("`cluster` has no workers")
  invisible(cl)
}

check_cluster_data <- function(data) {
  n <- length(data$a)
  X <- data$X
  if (n == 0L || length(data$b) != n || !is.matrix(X) || nrow(X) != n ||
      (!is.null(data$Z) && (!is.matrix(data$Z) || nrow(data$Z) != n)) ||
      (!is.null(data$weights) && length(data$weights) != n))
    cluster_stop("the model data do not line up: a, b, the rows of X and Z and the weights ",
                 "must all be as long as the number of observations")
  n
}

# Number of free parameters: count coefficients, zero coefficients, log(theta),
# less the fixed ones.
cluster_free_count <- function(data) {
  k <- ncol(data$X) + (if (data$model %in% c("zip", "zinb")) ncol(data$Z) else 0L) +
    (if (data$model %in% c("negbin", "zinb")) 1L else 0L)
  k - length(data$fixed$index)
}

# Contiguous blocks of rows: block j of B holds rows floor((j - 1) n / B) + 1
# to floor(j n / B).  No block is empty: B is at most n.
block_bounds <- function(n, blocks) {
  blocks <- min(as.integer(blocks), n)
  ends <- floor(seq_len(blocks) * n / blocks)
  starts <- c(0, ends[-blocks]) + 1
  lapply(seq_len(blocks), function(j) seq.int(starts[j], ends[j]))
}

# A block of the data as it travels.  A socket cluster sends R objects in
# XDR, converting every double on both sides and writing it in pieces of a
# few kilobytes, while a raw vector goes as its bytes; and the bytes
# themselves are most of the cost (the master's socket writes, the worker's
# reads), so fewer of them is what pays.  Each column of a, b, X, Z and the
# weights therefore goes as one raw vector of the little-endian bytes of its
# doubles (made and read back by a copy on the machines of that byte order,
# by a byte swap on the others; a column at a time, so that the copies stay
# small), and a column that holds one non-zero number throughout (the
# exposures of complete data, an intercept) goes as that number.  Zero is
# left out of that because -0 == 0: the block's numbers arrive bit for bit.
# A column whose bytes exceed what a raw vector can be written with travels
# as it is.  No row names: they would travel as n strings.
pack_block <- function(data, rows, constant) {
  bytes <- function(v) {
    if (8 * length(v) <= .Machine$integer.max) writeBin(v, raw(), endian = "little") else v
  }
  part <- function(name) {
    v <- data[[name]]
    if (is.null(v)) return(NULL)
    fixed <- constant[[name]]
    pieces <- if (is.matrix(v)) lapply(which(is.na(fixed)), function(j) bytes(v[rows, j]))
              else if (is.na(fixed)) list(bytes(unname(v[rows])))
    list(pieces = pieces, constant = fixed, matrix = is.matrix(v), columns = colnames(v))
  }
  list(rows = length(rows), a = part("a"), b = part("b"), X = part("X"), Z = part("Z"),
       weights = part("weights"))
}

unpack_block <- function(packed) {
  n <- packed$rows
  doubles <- function(piece)
    if (is.raw(piece)) readBin(piece, "double", length(piece) %/% 8, endian = "little") else piece
  part <- function(p) {
    if (is.null(p)) return(NULL)
    fixed <- p$constant
    if (!p$matrix) return(if (is.na(fixed)) doubles(p$pieces[[1L]]) else rep(fixed, n))
    M <- matrix(0, n, length(fixed), dimnames = list(NULL, p$columns))
    varies <- which(is.na(fixed))
    for (m in seq_along(varies)) M[, varies[m]] <- doubles(p$pieces[[m]])
    for (j in which(!is.na(fixed))) M[, j] <- fixed[j]
    M
  }
  list(a = part(packed$a), b = part(packed$b), X = part(packed$X), Z = part(packed$Z),
       weights = part(packed$weights))
}

# Per part of the data (per column of a matrix), the number that it holds
# throughout, NA where it varies or holds zero.  A few rows rule out most
# columns before a whole column is read.
constant_columns <- function(data) {
  steady <- function(x) !anyNA(x) && all(x == x[1L]) && x[1L] != 0
  columns <- function(v) {
    if (is.null(v)) return(NULL)
    n <- NROW(v)
    probe <- unique(round(seq(1, n, length.out = 17)))
    if (!is.matrix(v))
      return(if (n > 0L && steady(v[probe]) && steady(v)) v[1L] else NA_real_)
    vapply(seq_len(ncol(v)), function(j)
      if (n > 0L && steady(v[probe, j]) && steady(v[, j])) v[1L, j] else NA_real_, 0)
  }
  lapply(list(a = data$a, b = data$b, X = data$X, Z = data$Z, weights = data$weights), columns)
}

# Adds the blocks' sums in block order and stacks their score rows.
combine_blocks <- function(parts, what) {
  out <- list(value = NULL, gradient = NULL, crossprod = NULL, rows = NULL)
  for (name in intersect(c("value", "gradient", "crossprod"), what)) {
    total <- parts[[1]][[name]]
    for (part in parts[-1]) total <- total + part[[name]]
    out[name] <- list(total)
  }
  if ("rows" %in% what)
    out["rows"] <- list(do.call(rbind, lapply(parts, `[[`, "rows")))
  out
}

# Sends each worker nodes[j] the call fun(op, key, seq, ...) with `...` the
# list args(i), i its number in the cluster, then reads every worker that
# was sent a call, in order, whatever happened to the others.  Returns the
# replies (values) and one message per worker that failed (faults).  Every
# reply must echo the fit's key and the call's sequence number.
exchange <- function(cl, state, nodes, fun, args, on_sent = NULL)
  collect(cl, state, post_calls(cl, state, nodes, fun, args, on_sent))

# The first half of an exchange: the calls are sent and their replies left
# on the connections, for collect().
post_calls <- function(cl, state, nodes, fun, args, on_sent = NULL) {
  drain(cl, state)
  state$seq <- state$seq + 1
  tag <- list(state$key, seq = state$seq)
  faults <- list()
  sent <- logical(length(nodes))
  for (j in seq_along(nodes)) {
    i <- nodes[j]
    a <- args(i)
    a <- c(a[1], tag, a[-1])
    err <- tryCatch({
      parallel:::sendCall(cl[[i]], fun, a)
      NULL
    }, error = function(e) e)
    a <- NULL
    if (is.null(err)) {
      sent[j] <- TRUE
      state$pending[i] <- TRUE
      if (!is.null(on_sent)) on_sent(i)
    } else {
      faults[[length(faults) + 1L]] <- paste(
        state$labels[i], connection_fault(state, i, "could not be sent its call", err))
    }
  }
  list(nodes = nodes, sent = sent, seq = tag$seq, faults = faults)
}

# The second half: reads the reply of every worker that was sent a call.
collect <- function(cl, state, calls) {
  faults <- calls$faults
  fault <- function(i, what) faults[[length(faults) + 1L]] <<- paste(state$labels[i], what)
  values <- vector("list", length(calls$nodes))
  for (j in which(calls$sent)) {
    i <- calls$nodes[j]
    reply <- tryCatch(parallel:::recvResult(cl[[i]]), error = function(e) e)
    state$pending[i] <- FALSE
    if (inherits(reply, "error")) {
      fault(i, connection_fault(state, i, "did not reply", reply))
    } else if (inherits(reply, "try-error")) {
      fault(i, paste("raised an error:", trimws(as.character(reply))))
    } else if (!(is.list(reply) && identical(reply$key, state$key) &&
                 identical(reply$seq, calls$seq))) {
      fault(i, "replied with the reply to another call")
    } else {
      values[j] <- list(reply$value)
    }
  }
  list(values = values, faults = faults)
}

# Reads and discards the replies that an interrupted exchange, or a setup
# whose replies were never asked for, left unread.
drain <- function(cl, state) {
  state$setup <- NULL
  for (i in which(state$pending)) {
    ok <- tryCatch({
      parallel:::recvResult(cl[[i]])
      TRUE
    }, error = function(e) FALSE)
    state$pending[i] <- FALSE
    if (!ok) state$dead[i] <- TRUE
  }
}

# Asks every live worker that holds blocks of the fit to drop them.
# Returns the messages of the workers that could not be reached.
release <- function(cl, state) {
  drain(cl, state)
  nodes <- which(state$holding & !state$dead)
  state$holding[] <- FALSE
  if (length(nodes) == 0L) return(list())
  exchange(cl, state, nodes, cluster_worker, function(i) list("close"))$faults
}

# Ends the fit after a fault: removes it from the workers that are alive and
# raises the error that names the workers that failed.
cluster_fail <- function(cl, state, what, faults) {
  msg <- paste0(what, ": ", paste(faults, collapse = "; "), ".")
  if (all(state$stopped | !state$dead) && any(state$stopped)) {
    msg <- paste0(msg, " Make a new cluster with parallel::makeCluster().")
  } else if (any(state$dead)) {
    dead <- which(state$dead)
    msg <- paste0(msg, " The cluster's other workers hold nothing of the fit and can be used ",
                  "as before; a worker that died stays unusable: stop the others with ",
                  "parallel::stopCluster(cl[-", if (length(dead) == 1L) as.character(dead)
                  else paste0("c(", paste(dead, collapse = ", "), ")"),
                  "]) and make a new cluster.")
  }
  state$failed <- msg
  release(cl, state)
  state$closed <- TRUE
  cluster_stop(msg)
}

connection_fault <- function(state, i, what, err) {
  state$dead[i] <- TRUE
  if (identical(conditionMessage(err), "invalid connection")) {
    state$stopped[i] <- TRUE
    return(paste(what, "(invalid connection): the cluster has been stopped"))
  }
  sprintf("%s (%s): the worker has died, was killed or cannot be reached", what,
          conditionMessage(err))
}

node_label <- function(node, i, who) {
  if (!is.null(who$host))
    return(sprintf("worker %d (%s, process %s)", i, who$host, who$pid))
  host <- if (is.list(node) || is.environment(node)) node$host
  if (is.character(host) && length(host) == 1L) sprintf("worker %d (%s)", i, host)
  else sprintf("worker %d", i)
}

cluster_condition <- function(msg, class, type) {
  structure(class = c(class, type, "condition"), list(message = msg, call = NULL))
}

cluster_stop <- function(...) {
  stop(cluster_condition(paste0(...), "quenfold_cluster_error", "error"))
}


## -- The workers' side --------------------------------------------------------

# Runs on a worker before anything else, with the global environment as its
# environment: it must not need quenfold to be unserialised.  The master's
# library paths come first, so that a worker on the master's host loads the
# same installation.
worker_load <- function(op, key, seq, libs) {
  who <- list(host = Sys.info()[["nodename"]], pid = Sys.getpid(), libs = .libPaths())
  err <- tryCatch({
    loadNamespace("quenfold", lib.loc = unique(c(libs, .libPaths())))
    NULL
  }, error = function(e) conditionMessage(e))
  if (is.null(err)) who$version <- as.character(getNamespaceVersion("quenfold"))
  else who$error <- err
  list(key = key, seq = seq, value = who)
}

# The fits that this process holds as a worker, one environment per fit.
worker_fits <- new.env(parent = emptyenv())

# What the master calls.  The worker's own copies of the functions below do
# the work, so a worker runs the quenfold it has installed.
cluster_worker <- function(op, key, seq, ...) {
  value <- switch(op,
                  setup = worker_setup(key, ...),
                  eval = worker_eval(key, ...),
                  close = worker_close(key))
  list(key = key, seq = seq, value = value)
}

worker_setup <- function(key, blocks, common) {
  fit <- new.env(parent = emptyenv())
  fit$evaluators <- lapply(blocks, function(block) local_evaluator(c(common, unpack_block(block))))
  assign(key, fit, envir = worker_fits)
  length(blocks)
}

# par and what are lists, one entry per point.
worker_eval <- function(key, par, what) {
  fit <- get0(key, envir = worker_fits, inherits = FALSE)
  if (is.null(fit)) stop("this worker holds no data of the fit (was it closed?)")
  lapply(seq_along(par), function(m)
    lapply(fit$evaluators, function(ev) ev$eval(par[[m]], what[[m]])))
}

worker_close <- function(key) {
  fit <- get0(key, envir = worker_fits, inherits = FALSE)
  if (is.null(fit)) return(FALSE)
  rm(list = key, envir = worker_fits)
  for (ev in fit$evaluators) ev$close()
  TRUE
}
