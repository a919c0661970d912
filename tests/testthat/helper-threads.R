# The tests use at most two of the engine's threads, as R CMD check asks of a
# package; the bit-identity tests set their own counts.
options(quenfold.threads = 2L)
