-- +goose Up
CREATE TABLE public.segment_relation (
	segment_id int4 NOT NULL DEFAULT 0,
	device_id int4 NOT NULL DEFAULT 0,
	CONSTRAINT segment_relation_segment_id_device_id_key UNIQUE (segment_id, device_id),
	CONSTRAINT segment_relation_device_id_fkey FOREIGN KEY (device_id) REFERENCES public.devices(id) ON DELETE CASCADE,
	CONSTRAINT segment_relation_segment_id_fkey FOREIGN KEY (segment_id) REFERENCES public.segments(id) ON DELETE CASCADE
);

ALTER TABLE public.segments DROP COLUMN devices;
