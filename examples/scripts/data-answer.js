// @ts-check
// A data processing script: the request object in, the answer out.
//
// A gateway posts JSON to POST /vantor/env/{gateway}:
//   {"ts": 1700000000000, "items": [{"sn": "TH-1", "t": 235, "h": 61}]}
// The script answers 200 with a JSON body and one point per item, for the
// device whose custom id is the item's "sn". A body that is not JSON gets
// 400 and no points.

/** @type {Vantor.DataHandler} */
function handler(context, request) {
  var data;
  try {
    data = JSON.parse(request.body);
  } catch (e) {
    return { statusCode: 400, message: { code: 400, error: 'the body is not JSON' } };
  }
  var gateway = request.pathVariables.gateway;
  var agent = (request.headers['User-Agent'] || [''])[0];
  logger.Info('gateway', gateway, 'posted', (data.items || []).length, 'items', agent);

  /** @type {Vantor.Point[]} */
  var result = (data.items || []).map(function (item) {
    return { id: item.sn, time: data.ts, values: { temperature: item.t, humidity: item.h } };
  });
  return {
    statusCode: 200,
    headers: { 'Content-Type': 'application/json', 'X-Gateway': gateway },
    message: { code: 0, gateway: gateway, query: request.query.mode || [] },
    result: result
  };
}
