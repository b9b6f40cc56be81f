// @ts-check
// What the script limits do. The body names what to try:
//   "sleep 50"  waits 50 ms (apilib.SleepMill counts against script.timeout)
//   "loop"      computes for ever: stopped at script.timeout, the device
//               gets 500 "脚本执行超时, 超过 ..." and the executor is replaced
//   "throw"     an ordinary exception: 500 with its text and stack

/** @type {Vantor.DataHandler} */
function handler(context, request) {
  var what = request.body.split(' ');
  if (what[0] === 'sleep') {
    apilib.SleepMill(Number(what[1]));
    return { message: 'slept ' + what[1] + ' ms' };
  }
  if (what[0] === 'loop') {
    for (;;) {}
  }
  if (what[0] === 'throw') throw new Error('asked to throw');
  return { statusCode: 400, message: 'sleep N, loop or throw' };
}
