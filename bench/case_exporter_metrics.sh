# bench/run --case exporter_metrics: the standard case with the service's
# own families on, to set beside a run without the case on the same binary.
# Sourced by bench/run after its options are parsed.

CELLWARDEN_EXTRA_CONFIG="exporter_metrics: true"
