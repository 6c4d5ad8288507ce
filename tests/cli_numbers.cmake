# rkhost on polygons and numbers that are easy to get wrong: a start that
# spans no triangle, and sums that overflow. The patterns hold results,
# not how many digits a number is written with.
set(RK_NUMBER "[-+0-9.eE]+")

# The pentagon's first three corners lie on one line: its 4th and 5th move
# to (1,2,0) and take the polygon's own u,v there, (0.5, 1).
rk_cli_test(apply_collinear_start ARGS apply ${PLUGIN} ${MODELS}/pentagon.obj --select 4,5 -o out.obj EXIT 0
  OUTPUT "status: 2 vertices moved\\."
  FILE_MATCHES "out.obj=\nv 1(\\.0*)? 2(\\.0*)? 0(\\.0*)?\nv 1(\\.0*)? 2(\\.0*)? 0(\\.0*)?\n"
               "out.obj=\nvt 0\\.50* 1(\\.0*)?\nvt 0\\.50* 1(\\.0*)?\n")
# (1e308,0,0) and (1.7e308,2,0) average to (1.35e308,1,0): a finite line.
rk_cli_test(apply_overflowing_sum ARGS apply ${PLUGIN} ${MODELS}/huge.obj --select 1,2 -o out.obj EXIT 0
  OUTPUT "status: 2 vertices moved\\."
  FILE_MATCHES "out.obj=\nv 1\\.3${RK_NUMBER} 1(\\.0*)? 0(\\.0*)?\nv 1\\.3${RK_NUMBER} 1(\\.0*)? 0(\\.0*)?\n")
# A textured quad near the largest double moves, and its texture follows.
rk_cli_test(apply_huge_quad ARGS apply ${PLUGIN} ${MODELS}/huge_quad.obj --select 2,3 -o out.obj EXIT 0
  OUTPUT "status: 2 vertices moved\\."
  FILE_MATCHES "out.obj=\nvt 1(\\.0*)? 0\\.50*\nvt 1(\\.0*)? 0\\.50*\n")
# The thin trapezoid's first three corners span a triangle: they give the
# mapping, and its 2nd and 3rd corners take (1, 0.5).
rk_cli_test(apply_thin_trapezoid ARGS apply ${PLUGIN} ${MODELS}/thin_trapezoid.obj --select 2,3 -o out.obj EXIT 0
  OUTPUT "status: 2 vertices moved\\."
  FILE_MATCHES "out.obj=\nvt 0(\\.0*)? 0(\\.0*)?\nvt 1(\\.0*)? 0\\.50*\nvt 1(\\.0*)? 0\\.50*\nvt 0(\\.0*)? 1(\\.0*)?\n")
# A triangle whose parallelogram's fourth corner overflows: corners 1 and 3
# take the triangle's own u,v at their average, (1, 0.5), and the file is
# written.
rk_cli_test(apply_huge_triangle ARGS apply ${PLUGIN} ${MODELS}/huge_triangle.obj --select 1,3 -o out.obj EXIT 0
  OUTPUT "status: 2 vertices moved\\." "Wrote the model to out\\.obj"
  FILE_MATCHES "out.obj=\nvt 1(\\.0*)? 0\\.50*\nvt 0(\\.0*)? 0(\\.0*)?\nvt 1(\\.0*)? 0\\.50*\n")
# A 128-corner disc whose first corner is listed twice: two opposite
# corners meet at its centre and take the disc's u,v there, (0.5, 0.5),
# to the few digits its corners' u,v hold.
rk_cli_test(apply_disc_repeated_start ARGS apply ${PLUGIN} ${MODELS}/disc.obj --select 33,97 -o out.obj EXIT 0
  OUTPUT "status: 2 vertices moved\\."
  FILE_MATCHES "out.obj=\nvt 0\\.[45][09][09][09][0-9]* 0\\.[45][09][09][09][0-9]*\n")
