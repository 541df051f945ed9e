# The latency distribution of dummyMethod over the Unix socket link and over the shared-memory
# link, each next to its floor: a raw socket ping-pong and a bare shared-memory ping-pong of the
# same frame bytes (same run). The time axis is logarithmic: the two links lie two orders of
# magnitude apart. Called by scripts/bench.sh with the data folder and the output file:
#   gnuplot -e "data='DIR'; out='FILE.png'" latency.gp
set terminal pngcairo size 900,540 font ",11" noenhanced
set output out
set title "dummyMethod round trip, runtime vs bare ping-pong of the same bytes (same run)"
set xlabel "latency (microseconds, logarithmic)"
set ylabel "fraction of calls at or below"
set logscale x
set autoscale xfix
set grid xtics mxtics ytics
set key bottom right
set yrange [0:1]
plot data."/latency-shm-bare.dat" using 2:1 with lines lw 2 title "bare shared-memory ping-pong", \
     data."/latency-shm-vorq.dat" using 2:1 with lines lw 2 title "vorq dummyMethod (shared-memory link)", \
     data."/latency-unix-raw.dat" using 2:1 with lines lw 2 title "raw Unix ping-pong", \
     data."/latency-unix-vorq.dat" using 2:1 with lines lw 2 title "vorq dummyMethod (Unix socket link)"
