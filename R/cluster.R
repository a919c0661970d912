# Evaluation of a fit's likelihood over the workers of a cluster of the
# parallel package (PSOCK and FORK clusters, and the back ends built on the
# same cluster objects).
#
# The negative log-likelihood, its gradient, Hessian and the crossproduct
# of the score rows are sums over observations, so the data split into
# contiguous blocks of rows that workers evaluate independently.  The split
# is fixed: of n rows in B blocks, block j holds rows floor((j - 1) n / B) + 1
# to floor(j n / B), and block j lives on worker ((j - 1) mod W) + 1 of W.
# The master adds the blocks' sums in block order, j = 1, 2, ..., B, so that
# a fit with the same blocks gives the same result to the last bit whichever
# workers hold them; the whole-data sums differ from these only by the
# order of summation.  Each worker evaluates its blocks with the engine's
# threads (data$worker_threads per worker: one unless threads were asked
# for).
#
# Fits with random intercepts spread their marginal likelihood the same
# way, over shards of whole groups in place of blocks of rows
# (cluster_mixed_objective(), below).
#
# What travels when:
#   - once, when the evaluator is built: the master's library paths and
#     quenfold version (each worker loads quenfold itself, from its own
#     installation), then each worker's blocks of lower, upper, X, Z, the
#     offsets and weights (packed, see pack_block) together with the model
#     (the arguments of its family), the fixed parameters and the threads;
#     a worker keeps its blocks after the fit, and the next fit of the same
#     data on the same workers sends only the model (`shipped`, below);
#   - on every evaluation: the free parameters and `what` (of several
#     points at once when asked); back come each block's value, gradient,
#     Hessian and crossproduct (and score rows when asked);
#   - on close: the fit's key, after which the workers hold nothing of it
#     but the blocks of the last fit's data.
#
# On a worker a fit lives in an environment of its own, one evaluator per
# block, in `worker_fits` under a key that names the master process; each
# call carries that key and a sequence number that its reply echoes, so that
# a reply can never be taken for the reply to another call.
#
# Every exchange is one clusterApply() over the workers concerned, which
# sends each its call and then reads every reply.  A worker's R error does
# not stop that reading: the workers catch their own errors and return them
# as values, so that after an error every reply has been read, the
# evaluator removes the fit from the workers and the cluster can be used as
# before.  A worker that dies or is killed breaks its connection: the
# exchange stops at it, the replies of the workers after it stay unread on
# their connections (the parallel package offers no way to read them), and
# the evaluator names the dead workers and refuses further evaluations; the
# cluster must then be replaced: stop the live workers with
# stopCluster(cl[-k]) (stopCluster(cl) stops at the dead worker) and make a
# new cluster.  A worker that stops answering without closing its
# connection (a host lost from the network) is only noticed when the
# connection's timeout expires: makeCluster(timeout = ).

cluster_evaluator <- function(cl, data, blocks = length(cl)) {
  check_cluster(cl)
  n <- check_cluster_data(data)
  if (!is.numeric(blocks) || length(blocks) != 1L || !is.finite(blocks) || blocks < 1 ||
      blocks != round(blocks))
    cluster_stop("`blocks` must be a positive whole number, not ", deparse1(blocks))
  n_free <- engine_npar(data) - length(data$fixed$index)

  workers <- length(cl)
  bounds <- block_bounds(n, blocks)
  owner <- (seq_along(bounds) - 1L) %% workers + 1L
  busy <- sort(unique(owner))

  state <- cluster_state(cl)
  # An error or an interrupt before the evaluator is made leaves no blocks
  # behind on the workers that can still be reached.
  built <- FALSE
  on.exit(if (!built) tryCatch(release(cl, state), error = function(e) NULL,
                               interrupt = function(e) NULL))

  # 1: every worker that gets blocks loads quenfold and says who it is.
  process <- start_workers(cl, state, busy)

  # 2: each worker receives its blocks, unless it holds them from the last
  # fit (`shipped`, below).  The workers rebuild the family from its
  # arguments, with their own copy of quenfold.
  family <- data$family
  common <- list(family = family_arguments(family),
                 fixed = data$fixed, threads = worker_threads(data$worker_threads, data$threads),
                 same = identical(data$lower, data$upper))
  parts <- data[block_parts]
  names(parts) <- block_parts
  layout <- list(process = process, owner = owner, n = n, blocks = length(bounds),
                 same = common$same)
  state$holding[busy] <- TRUE
  last <- shipped$last
  shipped$last <- NULL
  ship <- NULL
  if (same_blocks(last, layout, parts)) {
    ship <- exchange(cl, state, busy, cluster_worker, function(i)
      list("setup", blocks = NULL, common = common, data_key = last$key))
    # a worker that no longer holds them (made anew under the same process
    # id, say) is sent the data after all
    if (length(ship$faults) > 0 || !all(vapply(ship$values, isTRUE, NA))) ship <- NULL
    else shipped$last <- last
  }
  if (is.null(ship)) {
    # (the last data are let go before the new blocks are made)
    last <- NULL
    constant <- constant_columns(data)
    data_key <- paste(state$key, "data", sep = "-")
    ship <- exchange(cl, state, busy, cluster_worker, function(i)
      list("setup", blocks = lapply(bounds[owner == i], function(rows)
        pack_block(data, rows, constant)), common = common, data_key = data_key))
    if (length(ship$faults) > 0)
      cluster_fail(cl, state, "cannot ship the data to the cluster", ship$faults)
    shipped$last <- c(layout, list(key = data_key, parts = parts))
  }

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
      unknown <- setdiff(as.character(whats[[m]]), cluster_whats)
      if (length(unknown) > 0)
        cluster_stop("unknown `what`: ", paste(unknown, collapse = ", "))
    }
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
      combine_blocks(parts, whats[[m]], bounds)
    })
  }
  eval <- function(par, what = c("value", "gradient")) eval_many(list(par), list(what))[[1L]]

  close <- closer(cl, state)

  list(eval = eval, eval_many = eval_many, close = close,
       blocks = vapply(bounds, function(rows) c(first = rows[1], last = rows[length(rows)]),
                       c(first = 0, last = 0)),
       workers = state$labels[busy])
}

cluster_whats <- c("value", "gradient", "hessian", "crossprod", "rows")

## -- Shared by the evaluators ---------------------------------------------------

# The master's record of one fit on the cluster: its key, the sequence
# number of the last call, the workers that hold its data, their labels,
# and how the fit ended.
cluster_state <- function(cl) {
  state <- new.env(parent = emptyenv())
  state$key <- paste("quenfold", Sys.info()[["nodename"]], Sys.getpid(),
                     basename(tempfile("")), sep = "-")
  state$seq <- 0
  state$holding <- logical(length(cl))  # holds data of this fit
  state$labels <- vapply(seq_along(cl), function(i) node_label(cl[[i]], i, NULL), "")
  state$failed <- NULL                  # the message of the fault that ended the fit
  state$broken <- FALSE                 # a connection failed: replies may be unread
  state$closed <- FALSE
  state
}

# Every worker of `busy` loads quenfold (the master's version) and says who
# it is; a worker that cannot, or that is listed twice, ends the fit.
start_workers <- function(cl, state, busy) {
  version <- as.character(getNamespaceVersion("quenfold"))
  libs <- unique(c(dirname(getNamespaceInfo("quenfold", "path")), .libPaths()))
  load <- worker_load
  environment(load) <- globalenv()   # runs before the worker has quenfold
  hello <- exchange(cl, state, busy, load, function(i) list(libs = libs))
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
  invisible(process)
}

# `shipped`: the blocks of the last in-memory fit on a cluster, which its workers keep
# after the fit: a fit of the same model data on the same worker processes
# (a refit, another distribution or zero part, update(), profile(), ...)
# then sends none of its rows.  Shipping them is most of such a fit's cost
# beyond its passes, some 40 ms per 10^6 rows of six columns.  The data are
# taken as the same only when every part holds the same bits (read once,
# a few milliseconds per 10^6 rows of six columns), which needs the master to
# keep a reference to the last fit's model data: one data set, whatever the
# cluster, until a fit of other data or a fault replaces or drops it.
shipped <- new.env(parent = emptyenv())

# The numbers are compared without their names: the row names of a model
# matrix are often a deferred sequence of strings that identical() would
# make (half a second at 10^6 rows), and no block carries them.  Doubles
# are the same when their bits are, which gives the same sums.
same_blocks <- function(last, layout, parts) {
  if (is.null(last) || !identical(last[names(layout)], layout)) return(FALSE)
  for (name in block_parts) {
    a <- last$parts[[name]]
    b <- parts[[name]]
    if (is.null(a) || is.null(b)) {
      if (!(is.null(a) && is.null(b))) return(FALSE)
      next
    }
    if (!identical(dim(a), dim(b)) || !identical(colnames(a), colnames(b)) ||
        typeof(a) != typeof(b) || length(a) != length(b))
      return(FALSE)
    # (doubles by their bits, which reads them once without a copy; a 0
    # against a -0 is then a difference, and the data are sent again)
    if (!(if (is.double(a)) .Call(qf_same_bits, a, b) else isTRUE(all(a == b)))) return(FALSE)
  }
  TRUE
}

# The engine's threads on each worker: those the control asked for
# (one unless threads were given), else, for evaluators made by hand, the
# data's.
worker_threads <- function(asked, threads) {
  if (!is.null(asked)) return(as.integer(asked))
  if (is.null(threads)) 1L else as.integer(threads)
}

# The arguments of qf_family() that rebuild the family on a worker, with
# its own copy of quenfold.
family_arguments <- function(family)
  list(dist = family$count, zero = family$zero,
       link = if (is.null(family$link)) "logit" else family$link,
       theta = if (family$count != "geometric") family$theta)


## -- Random intercepts on a cluster ----------------------------------------------

# The marginal log-likelihood of mixed data `md` (mixed.R) over the workers
# of a cluster, with the functions of mixed_objective()'s result.  Each
# group's integral involves its own rows alone, so the value, the gradient
# and the curvature are sums over groups: the groups are dealt to shards
# of whole groups (group_shards()), one per worker, each worker holds the
# mixed_objective() of its shard (whose modes carry over from one
# evaluation to the next, as in one process), and the master adds the
# shards' sums in shard order, so that a fit on the same cluster is
# reproducible to the last bit.  The modes and curvatures of the state are
# put back in the rows of their groups.  Each evaluation is one exchange;
# close() removes the shards from the workers.
cluster_mixed_objective <- function(cl, md, nAGQ) {
  check_cluster(cl)
  shards <- group_shards(md$group, md$ngroups, length(cl))
  busy <- seq_along(shards)
  state <- cluster_state(cl)
  built <- FALSE
  on.exit(if (!built) tryCatch(release(cl, state), error = function(e) NULL,
                               interrupt = function(e) NULL))
  start_workers(cl, state, busy)
  common <- list(family = family_arguments(md$family), nAGQ = nAGQ,
                 threads = worker_threads(md$cluster$threads, md$threads))
  state$holding[busy] <- TRUE
  ship <- exchange(cl, state, busy, cluster_worker, function(i)
    list("mixed_setup", shard = shard_data(md, shards[[i]]), common = common))
  if (length(ship$faults) > 0)
    cluster_fail(cl, state, "cannot ship the data to the cluster", ship$faults)
  built <- TRUE

  ask <- function(what, par) {
    if (!is.null(state$failed)) cluster_stop(state$failed)
    if (state$closed) cluster_stop("this cluster objective has been closed")
    got <- exchange(cl, state, busy, cluster_worker, function(i)
      list("mixed_eval", what = what, par = par))
    if (length(got$faults) > 0)
      cluster_fail(cl, state, "the evaluation on the cluster failed", got$faults)
    got$values
  }
  total <- function(parts) {
    out <- parts[[1L]]
    for (part in parts[-1L]) out <- out + part
    out
  }
  d <- length(md$dims)
  G <- md$ngroups
  state_at <- function(par) {
    parts <- ask("state", par)
    ok <- all(vapply(parts, function(st) isTRUE(st$ok), NA))
    U <- matrix(0, G, d)
    M <- if (d) matrix(NA_real_, G, if (d == 1L) 1L else 3L)
    for (j in seq_along(parts)) {
      groups <- shards[[j]]$groups
      U[groups, ] <- parts[[j]]$U
      if (d) M[groups, ] <- parts[[j]]$M
    }
    list(U = U, M = M, ok = ok,
         value = if (ok) total(lapply(parts, `[[`, "value")) else NaN)
  }
  close <- closer(cl, state)
  list(value = function(par) total(ask("value", par)),
       gradient = function(par) total(ask("gradient", par)),
       curvature = function(par) {
         parts <- ask("curvature", par)
         if (any(vapply(parts, is.null, NA))) NULL else total(parts)
       },
       state = state_at,
       npar = mixed_layout(md, d)$k,
       reset = function() invisible(ask("reset", NULL)),
       close = close)
}

# Shards of whole groups for `workers` workers: the groups in the order of
# their first rows, dealt in runs of consecutive groups of about n / workers
# rows each (no shard empty; fewer shards than workers when there are fewer
# groups).  Each shard is list(rows, groups): its rows in their order and
# its groups' numbers among all.
group_shards <- function(group, ngroups, workers) {
  n <- length(group)
  first <- match(seq_len(ngroups), group)
  order_g <- order(first)
  size <- tabulate(group, ngroups)[order_g]
  middle <- cumsum(size) - size / 2
  shard_of <- integer(ngroups)
  shard_of[order_g] <- pmin(workers, floor(middle / (n / workers)) + 1L)
  shard_of <- match(shard_of, sort(unique(shard_of)))
  lapply(seq_len(max(shard_of)), function(j) {
    groups <- which(shard_of == j)
    list(rows = which(shard_of[group] == j), groups = groups)
  })
}

# The mixed data of one shard as it travels: the rows of its groups, with
# the groups numbered 1, 2, ... in the order of their numbers among all;
# the family goes as its arguments.
shard_data <- function(md, shard) {
  out <- mixed_rows(md, shard$rows)
  out$group <- match(out$group, shard$groups)
  out$ngroups <- length(shard$groups)
  out$family <- NULL
  out$rownames <- NULL
  out$threads <- NULL
  out$cluster <- NULL
  out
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
  n <- length(data$lower)
  X <- data$X
  lines_up <- function(v) is.null(v) || length(v) == n
  if (n == 0L || length(data$upper) != n || !is.matrix(X) || nrow(X) != n ||
      (!is.null(data$Z) && (!is.matrix(data$Z) || nrow(data$Z) != n)) ||
      (!is.null(data$dispersion) && (!is.matrix(data$dispersion) ||
                                     nrow(data$dispersion) != n)) ||
      !lines_up(data$weights) || !lines_up(data$offset_x) || !lines_up(data$offset_z) ||
      !lines_up(data$offset_dispersion))
    cluster_stop("the model data do not line up: lower, upper, the rows of X, Z and the ",
                 "dispersion's design, the offsets and the weights must all be as long as the ",
                 "number of observations")
  n
}

# Contiguous blocks of rows: block j of B holds rows floor((j - 1) n / B) + 1
# to floor(j n / B).  No block is empty: B is at most n.
block_bounds <- function(n, blocks) {
  blocks <- min(as.integer(blocks), n)
  ends <- floor(seq_len(blocks) * n / blocks)
  starts <- c(0, ends[-blocks]) + 1
  lapply(seq_len(blocks), function(j) seq.int(starts[j], ends[j]))
}

# The parts of the data that are split into blocks of rows.
# (dispersion and offset_dispersion: the design and offset of log(theta) of
# a dispersion formula, absent for one theta)
block_parts <- c("lower", "upper", "X", "Z", "offset_x", "offset_z", "weights", "dispersion",
                 "offset_dispersion")

# A block of the data as it travels.  A socket cluster sends R objects in
# XDR, converting every double on both sides and writing it in pieces of a
# few kilobytes, while a raw vector goes as its bytes; and the bytes
# themselves are most of the cost (the master's socket writes, the worker's
# reads), so fewer of them is what pays.  Each column of the parts therefore
# goes as one raw vector of the little-endian bytes of its doubles (made and
# read back by a copy on the machines of that byte order, by a byte swap on
# the others; a column at a time, so that the copies stay small), and a
# column that holds one non-zero number throughout (an intercept, unit
# weights) goes as that number.  Zero is left out of that because -0 == 0:
# the block's numbers arrive bit for bit.  Complete counts, whose lower and
# upper ends are the same vector, travel once.  A column whose bytes exceed
# what a raw vector can be written with travels as it is.  No row names:
# they would travel as n strings.
pack_block <- function(data, rows, constant) {
  # a run of rows of a column of doubles is copied into its bytes at once
  run <- length(rows) > 0L && rows[length(rows)] - rows[1L] + 1 == length(rows) &&
    !is.unsorted(rows, strictly = TRUE)
  bytes <- function(v, j) {
    if (8 * length(rows) > .Machine$integer.max)
      return(as.double(if (is.matrix(v)) v[rows, j] else v[rows]))
    if (run && is.double(v)) return(.Call(qf_bytes, v, j, rows[1L], length(rows)))
    writeBin(as.double(if (is.matrix(v)) v[rows, j] else v[rows]), raw(), endian = "little")
  }
  part <- function(name) {
    v <- data[[name]]
    if (is.null(v)) return(NULL)
    fixed <- constant[[name]]
    pieces <- if (is.matrix(v)) lapply(which(is.na(fixed)), function(j) bytes(v, j))
              else if (is.na(fixed)) list(bytes(v, 1L))
    list(pieces = pieces, constant = fixed, matrix = is.matrix(v), columns = colnames(v))
  }
  same <- identical(data$lower, data$upper)
  out <- list(rows = length(rows))
  for (name in block_parts)
    out[name] <- list(if (name == "upper" && same) NULL else part(name))
  out
}

# The block as the worker's evaluator takes it; `same` says that the upper
# ends are the lower ones (complete counts).
unpack_block <- function(packed, same = FALSE) {
  n <- packed$rows
  doubles <- function(piece)
    if (is.raw(piece)) readBin(piece, "double", length(piece) %/% 8, endian = "little") else piece
  part <- function(p) {
    if (is.null(p)) return(NULL)
    fixed <- p$constant
    if (!p$matrix) return(if (is.na(fixed)) doubles(p$pieces[[1L]]) else rep(fixed, n))
    # (each column copied from its bytes once, into the matrix)
    M <- .Call(qf_unbytes, p$pieces, as.double(fixed), n)
    dimnames(M) <- list(NULL, p$columns)
    M
  }
  out <- lapply(packed[block_parts], part)
  names(out) <- block_parts
  # (a model of one theta has no dispersion parts)
  for (name in c("dispersion", "offset_dispersion")) if (is.null(out[[name]])) out[[name]] <- NULL
  if (same) out$upper <- out$lower
  out
}

# Per part of the data (per column of a matrix), the number that it holds
# throughout, NA where it varies or holds zero.  A column of doubles is read
# in place up to its first other number (most columns stop at their second
# row); other storage goes through R.
constant_columns <- function(data) {
  steady <- function(x) !anyNA(x) && all(x == x[1L]) && x[1L] != 0
  column <- function(v, j) {
    if (is.double(v)) return(.Call(qf_steady, v, j))
    x <- if (is.matrix(v)) v[, j] else v
    if (length(x) && steady(x)) as.double(x[1L]) else NA_real_
  }
  columns <- function(v) {
    if (is.null(v)) return(NULL)
    if (!is.matrix(v)) return(column(v, 1L))
    vapply(seq_len(ncol(v)), function(j) column(v, j), 0)
  }
  out <- lapply(data[block_parts], columns)
  names(out) <- block_parts
  out
}

# Adds the blocks' sums in block order and stacks their score rows; an
# observation of a block that the engine could not evaluate within its step
# cap (`capped`, its number in the block) is numbered among all rows.
combine_blocks <- function(parts, what, bounds) {
  out <- list(value = NULL, gradient = NULL, hessian = NULL, crossprod = NULL, rows = NULL)
  for (name in intersect(c("value", "gradient", "hessian", "crossprod"), what)) {
    total <- parts[[1]][[name]]
    for (part in parts[-1]) total <- total + part[[name]]
    out[name] <- list(total)
  }
  if ("rows" %in% what)
    out["rows"] <- list(do.call(rbind, lapply(parts, `[[`, "rows")))
  capped <- vapply(parts, function(part) if (is.null(part$capped)) 0 else part$capped, 0)
  if (any(capped > 0)) {
    j <- which(capped > 0)[1L]
    out$capped <- bounds[[j]][1L] - 1 + capped[j]
  }
  out
}

# Sends each worker nodes[j] the call fun(op, key, seq, ...) with `...` the
# list args(i), i its number in the cluster, through one clusterApply(),
# which reads every reply unless a connection fails.  Returns the replies
# (values) and one message per worker that failed (faults).  Every reply
# must echo the fit's key and the call's sequence number.
#
# cluster_worker() is not sent: the workers call their own, found by name
# in the quenfold they have loaded.  Besides being theirs, that keeps each
# evaluation's message to a few hundred bytes: a message of some kilobytes
# (the function's serialization is about five) leaves its last piece
# waiting on the socket for the worker's delayed acknowledgement, some
# 40 ms per exchange on Linux, where a short one goes at once.
exchange <- function(cl, state, nodes, fun, args) {
  state$seq <- state$seq + 1
  tag <- list(state$key, seq = state$seq)
  calls <- lapply(nodes, function(i) {
    a <- args(i)
    c(a[1], tag, a[-1])
  })
  # (the function that runs each call must not carry this frame to the
  # workers, nor need quenfold to be unserialised there)
  run <- if (identical(fun, cluster_worker))
    function(a) do.call(get("cluster_worker", envir = asNamespace("quenfold")), a)
  else function(a, target) do.call(target, a)
  environment(run) <- globalenv()
  replies <- tryCatch(if (identical(fun, cluster_worker)) parallel::clusterApply(cl[nodes], calls, run)
                      else parallel::clusterApply(cl[nodes], calls, run, target = fun),
                      error = function(e) e)
  if (inherits(replies, "error")) return(list(values = NULL, faults = lost(cl, state, replies)))
  faults <- list()
  values <- vector("list", length(nodes))
  for (j in seq_along(nodes)) {
    i <- nodes[j]
    reply <- replies[[j]]
    if (!(is.list(reply) && identical(reply$key, state$key) && identical(reply$seq, tag$seq))) {
      faults[[length(faults) + 1L]] <- paste(state$labels[i],
                                             "replied with the reply to another call")
    } else if (!is.null(reply$error)) {
      faults[[length(faults) + 1L]] <- paste(state$labels[i], "raised an error:", reply$error)
    } else {
      values[j] <- list(reply$value)
    }
  }
  list(values = values, faults = faults)
}

# After a connection failed in an exchange: the workers that cannot be
# reached, each found by a call of its own (a live worker answers it, or
# gives a reply left from the failed exchange, which is as good).
lost <- function(cl, state, err) {
  state$broken <- TRUE
  faults <- list()
  for (i in seq_along(cl)) {
    probe <- tryCatch({
      parallel::clusterCall(cl[i], function() TRUE)
      NULL
    }, error = function(e) e)
    if (!is.null(probe)) {
      state$holding[i] <- FALSE
      stopped <- identical(conditionMessage(probe), "invalid connection")
      faults[[length(faults) + 1L]] <- paste(state$labels[i], if (stopped)
        "could not be sent its call (invalid connection): the cluster has been stopped"
        else sprintf(paste0("did not reply (%s): the worker has died, was killed or cannot ",
                            "be reached"), conditionMessage(probe)))
      state$dead <- c(state$dead, if (!stopped) i)
      state$stopped <- c(state$stopped, if (stopped) i)
    }
  }
  if (length(faults) == 0L)
    faults <- list(paste("a worker's connection failed:", conditionMessage(err)))
  faults
}

# Asks every worker that holds blocks of the fit to drop them.  Returns the
# messages of the workers that could not be reached.
# The close() of an evaluator on the cluster: lets go of the fit's data on
# the workers once, warning of workers that could not.
closer <- function(cl, state) function() {
  if (state$closed) return(invisible(NULL))
  state$closed <- TRUE
  faults <- release(cl, state)
  if (length(faults) > 0)
    warning(cluster_condition(paste0(
      "the fit's data could not be removed from every worker: ",
      paste(faults, collapse = "; ")), "quenfold_cluster_warning", "warning"))
  invisible(NULL)
}

release <- function(cl, state, forget = FALSE) {
  nodes <- which(state$holding)
  state$holding[] <- FALSE
  if (length(nodes) == 0L || state$broken) return(list())
  exchange(cl, state, nodes, cluster_worker, function(i) list("close", forget = forget))$faults
}

# Ends the fit after a fault: removes it from the workers (when every
# connection still works) and raises the error that names the workers that
# failed.
cluster_fail <- function(cl, state, what, faults) {
  msg <- paste0(what, ": ", paste(faults, collapse = "; "), ".")
  if (length(state$stopped) && !length(state$dead)) {
    msg <- paste0(msg, " Make a new cluster with parallel::makeCluster().")
  } else if (state$broken) {
    dead <- state$dead
    msg <- paste0(msg, " The other workers may hold replies that were never read: stop them",
                  if (length(dead)) paste0(" with parallel::stopCluster(cl[-",
                                           if (length(dead) == 1L) as.character(dead)
                                           else paste0("c(", paste(dead, collapse = ", "), ")"),
                                           "])"),
                  " and make a new cluster.")
  }
  state$failed <- msg
  # the workers' blocks are no longer known: they drop them
  shipped$last <- NULL
  release(cl, state, forget = TRUE)
  state$closed <- TRUE
  cluster_stop(msg)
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
worker_load <- function(key, seq, libs) {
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
# the work, so a worker runs the quenfold it has installed.  An error is
# returned as a value, so that the master reads every worker's reply.
cluster_worker <- function(op, key, seq, ...) {
  out <- list(key = key, seq = seq)
  value <- tryCatch(switch(op,
                           setup = worker_setup(key, ...),
                           eval = worker_eval(key, ...),
                           mixed_setup = worker_mixed_setup(key, ...),
                           mixed_eval = worker_mixed_eval(key, ...),
                           shards = worker_shards(key, ...),
                           close = worker_close(key, ...)),
                    error = function(e) {
                      out$error <<- trimws(conditionMessage(e))
                      NULL
                    })
  out["value"] <- list(value)
  out
}

# The blocks of the last in-memory fit, kept for the next fit of the same
# data (`shipped` on the master): one data set, under its key.
worker_blocks <- new.env(parent = emptyenv())

# With blocks NULL the worker takes those it keeps under data_key, and
# replies FALSE when it has none; otherwise it unpacks the blocks sent and
# keeps them under data_key in place of the last.
worker_setup <- function(key, blocks, common, data_key) {
  if (is.null(blocks)) {
    blocks <- get0(data_key, envir = worker_blocks, inherits = FALSE)
    if (is.null(blocks)) return(FALSE)
  } else {
    rm(list = ls(worker_blocks, all.names = TRUE), envir = worker_blocks)
    blocks <- lapply(blocks, unpack_block, same = common$same)
    assign(data_key, blocks, envir = worker_blocks)
  }
  fit <- new.env(parent = emptyenv())
  f <- common$family
  family <- qf_family(f$dist, f$zero, f$link, f$theta)
  fit$evaluators <- lapply(blocks, function(block)
    local_evaluator(c(list(family = family, fixed = common$fixed, threads = common$threads),
                      block)))
  assign(key, fit, envir = worker_fits)
  TRUE
}

# par and what are lists, one entry per point.
worker_eval <- function(key, par, what) {
  fit <- get0(key, envir = worker_fits, inherits = FALSE)
  if (is.null(fit)) stop("this worker holds no data of the fit (was it closed?)")
  lapply(seq_along(par), function(m)
    lapply(fit$evaluators, function(ev) ev$eval(par[[m]], what[[m]])))
}

# A shard of a mixed fit: its marginal likelihood, kept with the modes it
# finds.
worker_mixed_setup <- function(key, shard, common) {
  fit <- new.env(parent = emptyenv())
  f <- common$family
  shard$family <- qf_family(f$dist, f$zero, f$link, f$theta)
  shard$threads <- common$threads
  fit$objective <- mixed_objective(shard, common$nAGQ)
  assign(key, fit, envir = worker_fits)
  TRUE
}

worker_mixed_eval <- function(key, what, par) {
  fit <- get0(key, envir = worker_fits, inherits = FALSE)
  if (is.null(fit$objective)) stop("this worker holds no data of the fit (was it closed?)")
  obj <- fit$objective
  switch(what,
         value = obj$value(par),
         gradient = obj$gradient(par),
         curvature = obj$curvature(par),
         state = {
           st <- obj$state(par)
           list(U = st$U, M = st$M, ok = st$ok, value = st$value)
         },
         reset = obj$reset(),
         stop("unknown request ", what))
}

# forget: drop the blocks kept for the next fit as well (after a fault).
worker_close <- function(key, forget = FALSE) {
  if (forget) rm(list = ls(worker_blocks, all.names = TRUE), envir = worker_blocks)
  fit <- get0(key, envir = worker_fits, inherits = FALSE)
  if (is.null(fit)) return(FALSE)
  rm(list = key, envir = worker_fits)
  for (ev in fit$evaluators) ev$close()
  TRUE
}
